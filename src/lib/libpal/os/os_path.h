// Path forms: Windows-style and URL-style paths into POSIX ones, program
// lookup along PATH.
#pragma once

#include <cstddef>

// Drops a leading "file://" (and a "\?\" right after it) and leaves '/' as
// the only separator. Returns out.
char* os_path_to_posix(const char* path, char* out, size_t size);
// Bounded copy; returns out.
char* os_path_copy(const char* path, char* out, size_t size);

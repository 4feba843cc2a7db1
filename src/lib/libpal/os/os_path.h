// Path forms: Windows-style and URL-style paths into POSIX ones, program
// lookup along PATH.
#pragma once

#include <cstddef>

// Drops a leading "file://" (and a "\?\" right after it) and leaves '/' as
// the only separator. Returns out; null (out empty, errno ENAMETOOLONG) when
// the result does not fit: a path is never cut.
char* os_path_to_posix(const char* path, char* out, size_t size);
// Copy; null (out empty, errno ENAMETOOLONG) when the path does not fit.
char* os_path_copy(const char* path, char* out, size_t size);
// 0 when the system takes the path as a name (its length, and its last
// component's in its folder), else -1 with errno ENAMETOOLONG: a name made
// from another (a side file's) is checked before anything is made.
int os_path_fits(const char* path);
// The most characters a name takes in the folder dir (a folder not made
// yet tells no limit of its own: the usual one).
long os_name_max(const char* dir);

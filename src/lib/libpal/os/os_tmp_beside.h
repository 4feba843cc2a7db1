// A new temporary file beside another, to be renamed over it.
#pragma once

#include <cstddef>

// Creates "<path>.XXXXXX" exclusively (never through a symbolic link
// planted under a guessed name, in the directory os_walk_dir reaches) with
// the mode and group of the regular file at path (0600 when there is none;
// no group access when its group cannot be given); its name goes into tmp.
// A last name part too long to take the tail there is cut to make room.
// The open descriptor (read and write, close-on-exec), or -1 with errno set.
int os_tmp_beside(const char* path, char* tmp, size_t tmp_size);

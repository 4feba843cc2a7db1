// Trust of a file this process takes code or settings from (a library it
// loads, the settings file beside the program): what such a file says runs
// with the process's rights, so neither the file nor a directory above it
// may be open to another user's changes.
#pragma once

#include <cstddef>

// Opens path for reading when it is an absolute path to a regular file, not
// a symbolic link, owned by root or this user and writable by nobody else,
// in a directory that no other user can change: each directory of its real
// path up to '/' owned by root or this user, and writable by others only
// when sticky (others may then add names, as in /tmp, but not replace this
// user's). The checks are made on the descriptor itself, so the file
// checked is the file read. The descriptor (close-on-exec), or -1 with the
// reason in why.
int os_open_trusted(const char* path, char* why, size_t why_size);
// The whole file read through that descriptor, NUL-terminated (os_free), or
// null with the reason in why.
char* os_cat_trusted(const char* path, char* why, size_t why_size);

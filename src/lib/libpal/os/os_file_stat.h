// Conversions between the system's stat record and os_file_stat, and the
// path-level status calls.
#pragma once

#include <sys/stat.h>

#include "libpal/os/os_file.h"

// Fills out from st (type: 1 directory, 2 other, +0x100 symbolic link).
void os_file_stat_from_sys(const struct stat* st, os_file_stat* out);
// Fills the system record back; with 0x800 in the type word the mode is
// 040775 for a directory and 0100775 otherwise.
void os_file_stat_to_sys(const os_file_stat* in, struct stat* out);
// 0 or -1 with errno.
int os_stat(const char* path, os_file_stat* out);
int os_lstat(const char* path, os_file_stat* out);  // links not followed

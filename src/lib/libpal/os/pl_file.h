// Path calls whose results are folded: every negative result becomes -1,
// every other 0 (errno kept).
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

int pl_access(const char* path, int mode);
int pl_mkdir(const char* path, uint32_t mode);
int pl_unlink(const char* path);
int pl_remove(const char* path);
int pl_rmdir(const char* path);
int pl_rename(const char* from, const char* to);
int pl_link(const char* from, const char* to);
int pl_symlink(const char* target, const char* link);
int pl_truncate(const char* path, int64_t length);
// Not provided in this set (os_stat and os_lstat are): logged, -1.
int pl_stat(const char* path, os_file_stat* st);
int pl_lstat(const char* path, os_file_stat* st);

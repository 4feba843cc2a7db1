// Directory creation (and, below, directory listing).
#pragma once

#include <sys/types.h>

#include <cstdint>

// 0 when path is (or now is) a directory; -1 with errno (EACCES when it
// exists as something else).
int os_mkdir(const char* path, uint32_t mode);
// As os_mkdir; a newly made directory gets the owner when uid and gid are
// not -1.
int os_mkdir_owner(const char* path, uint32_t mode, uid_t uid, gid_t gid);
// Makes every missing directory of path (mode 0755).
int os_mkdirs(const char* path);
// os_mkdirs of everything before the last separator; -1 without one.
int os_mkdirs_parent(const char* path);
// 1 when both exist with the same device and inode.
int os_file_same(const char* a, const char* b);

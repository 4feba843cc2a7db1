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

#include "libpal/os/os_file.h"

// Entry type word: low 9 bits 1 directory, 2 regular file, 3 special file;
// plus these marks.
enum : uint32_t {
  OS_DIRENT_LINK = 0x100,    // symbolic link or mount point
  OS_DIRENT_SPARSE = 0x400,  // allocated blocks * 512 below the size
  OS_DIRENT_SUBDIR = 0x1000  // a directory holding a sub-directory
};

// Reading options.
enum : uint32_t {
  OS_DIR_ABS_LINK = 0x2,   // link targets as absolute paths
  OS_DIR_XATTR = 0x4,      // collect extended attributes
  OS_DIR_SUBDIR = 0x20,    // test directories for sub-directories
  OS_DIR_MOUNT = 0x10000,  // directories on another device are mount points
};

struct os_dirent {
  os_file_stat st;  // st.type is the entry type word above
  char* xattr;      // "name\tX\tsize\n" lines, owned by the reader, or null
  char link[4096];
  char name[512];
};

struct os_dir;

// path may be a link to a directory; pattern: '|'-separated globs, null or
// empty for every name. Null with errno on failure.
os_dir* os_opendir(const char* path, const char* pattern, uint32_t options);
os_dir* os_opendir_all(const char* path);
os_dir* os_opendir_match(const char* path, const char* pattern);
// The next matching entry (overwritten by the next call), or null at the end
// (errno 0) or on an error.
os_dirent* os_readdir(os_dir* dir);
int os_dir_seek(os_dir* dir, const char* path, int64_t position);
int64_t os_dir_tell(const os_dir* dir);
void os_closedir(os_dir* dir);
const char* os_dir_get_path(const os_dir* dir);

// One entry for a single path (links not followed); 0 or -1 from lstat.
int os_ldirent(const char* path, uint32_t options, os_dirent* out);
// 1 when the directory holds a sub-directory, 0 when not, -1 when it cannot
// be opened.
int os_dir_is_has_subdir(const char* path);
// Keeps the last `keep` (in name order) regular files matching pattern.
int os_dir_prune(const char* dir, const char* pattern, int keep);
// 1 directory, 2 regular file or link, 3 special file.
uint32_t get_file_type(uint32_t mode, const char* dir = "", const char* item = "");

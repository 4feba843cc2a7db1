// Extended attributes (symbolic links are never followed) and the "xattr"
// file-layer driver, which opens one attribute like a file: the path is the
// double-NUL list path, "X", name with open flag 0x80000.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct os_file_ops;

ssize_t os_getxattr(const char* path, const char* name, void* value, size_t size);
// flag: 0, 1 create only, 2 replace only.
int os_setxattr(const char* path, const char* name, const void* value, size_t size, int flag);
int os_removexattr(const char* path, const char* name);
ssize_t os_listxattr(const char* path, char* list, size_t size);
// Set flags between the system's and ours: 0, 1, 2 unchanged, others 0
// (logged).
int os_setxattr_flag_2_pl(int flag);
int pl_setxattr_flag_2_os(int flag);
// One line "name\tX\tsize\n" per attribute; a new text, or null when there
// are none or the listing fails.
char* os_get_file_xattr_info(const char* path);
// Prints "name: value" of every attribute to standard output; 0 or -1.
int os_llistxattr2(const char* path);

extern const os_file_ops os_xattr_file_ops;
intptr_t os_xattr_file_open(const char* path, const char* kind, const char* name, uint32_t flags);
int os_xattr_file_close(intptr_t h);
ssize_t os_xattr_file_read(intptr_t h, void* buf, size_t len);
ssize_t os_xattr_file_pread(intptr_t h, void* buf, size_t len, int64_t offset);
ssize_t os_xattr_file_writ(intptr_t h, const void* buf, size_t len);
ssize_t os_xattr_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t offset);
int os_xattr_file_ioctl(intptr_t h, uint32_t code, void* arg, uint32_t arg_size);

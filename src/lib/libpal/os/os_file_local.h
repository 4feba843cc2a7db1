// The local file driver: files and disk devices through their descriptors.
// Handles are the descriptor plus one.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

intptr_t os_local_file_init(const char* path, uint32_t flags);
intptr_t os_local_file_open2(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                             uint32_t attributes);
intptr_t os_local_file_open3(const char* path, int flags, int mode);
int os_local_file_exit(intptr_t h);
ssize_t os_local_file_read(intptr_t h, void* buf, size_t len);
ssize_t os_local_file_writ(intptr_t h, const void* buf, size_t len);
ssize_t os_local_file_pread(intptr_t h, void* buf, size_t len, int64_t offset);
ssize_t os_local_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t offset);
ssize_t os_local_file_readv(intptr_t h, const struct iovec* list, int count);
ssize_t os_local_file_writv(intptr_t h, const struct iovec* list, int count);
// Emulated on the shared offset: not safe against concurrent use of h.
ssize_t os_local_file_preadv(intptr_t h, const struct iovec* list, int count, int64_t offset);
ssize_t os_local_file_pwritv(intptr_t h, const struct iovec* list, int count, int64_t offset);
int os_local_file_sync(intptr_t h);
int os_local_file_truncate(intptr_t h, int64_t size);
int64_t os_local_file_seek(intptr_t h, int64_t offset, int whence);
int64_t os_local_file_offset(intptr_t h);
// Regular files: their size (fstat; 0 is a size); block devices: the device
// size; character and special files: their end, else probed by reading, 0
// when the end cannot be found.
int64_t os_local_file_size(intptr_t h);
int64_t os_local_file_probe_size(int fd);
// First of 512..4096 that reads fully from offset 0; 0 when none does.
uint32_t os_local_file_get_bsize(int fd);
int os_local_file_ioctl(intptr_t h, uint32_t code, void* arg, uint32_t arg_size);

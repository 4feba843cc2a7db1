// The driver records of the file layer and the rule that picks one for a
// path. An empty slot means "not supported"; a handle of 0 means "no handle".
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct os_file_ops {
  const char* name;
  intptr_t (*init)(const char* path, uint32_t flags);
  intptr_t (*open2)(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t attributes);
  intptr_t (*open3)(const char* path, int flags, int mode);
  intptr_t (*xopen)(const char* path, const char* kind, const char* name, uint32_t flags);
  int (*exit)(intptr_t h);
  ssize_t (*read)(intptr_t h, void* buf, size_t len);
  ssize_t (*writ)(intptr_t h, const void* buf, size_t len);
  ssize_t (*pread)(intptr_t h, void* buf, size_t len, int64_t offset);
  ssize_t (*pwrit)(intptr_t h, const void* buf, size_t len, int64_t offset);
  ssize_t (*readv)(intptr_t h, const struct iovec* list, int count);
  ssize_t (*writv)(intptr_t h, const struct iovec* list, int count);
  ssize_t (*preadv)(intptr_t h, const struct iovec* list, int count, int64_t offset);
  ssize_t (*pwritv)(intptr_t h, const struct iovec* list, int count, int64_t offset);
  int (*sync)(intptr_t h);
  int (*truncate)(intptr_t h, int64_t size);
  int64_t (*seek)(intptr_t h, int64_t offset, int whence);
  int64_t (*offset)(intptr_t h);
  int64_t (*size)(intptr_t h);
  int (*ioctl)(intptr_t h, uint32_t code, void* arg, uint32_t arg_size);
};

// The records, in the order "/dev/<name>" is matched against them.
extern os_file_ops os_local_file_ops;  // "file"
extern os_file_ops os_stdin_file_ops;  // "stdin", handle 1 (descriptor 0)
extern os_file_ops os_stdout_file_ops;
extern os_file_ops os_stderr_file_ops;
extern const os_file_ops os_null_file_ops;
extern const os_file_ops os_zero_file_ops;
extern const os_file_ops os_random_file_ops;  // kernel randomness

// A probe record: its second word claims a path by returning a driver.
struct os_file_probe {
  void* user;
  const os_file_ops* (*probe)(const char* path);
};

// Stores the record in the first of four free slots; 0, or -1 when full.
int os_file_add_probe(const os_file_probe* probe);
// Probes first, then "/dev/<driver name>", then the local file driver.
const os_file_ops* os_file_find_ops(const char* path);

// Shared by the stream and device drivers.
int os_comm_file_sync(intptr_t h);
int os_comm_file_truncate(intptr_t h, int64_t size);
int64_t os_comm_file_seek(intptr_t h, int64_t offset, int whence);
int64_t os_comm_file_offset(intptr_t h);
int64_t os_comm_file_size(intptr_t h);
int os_comm_file_ioctl(intptr_t h, uint32_t code, void* arg, uint32_t arg_size);

ssize_t os_null_file_read(intptr_t h, void* buf, size_t len);
ssize_t os_null_file_pread(intptr_t h, void* buf, size_t len, int64_t offset);
ssize_t os_null_file_writ(intptr_t h, const void* buf, size_t len);
ssize_t os_null_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t offset);
ssize_t os_zero_file_read(intptr_t h, void* buf, size_t len);
ssize_t os_zero_file_pread(intptr_t h, void* buf, size_t len, int64_t offset);
ssize_t os_random_file_read(intptr_t h, void* buf, size_t len);
ssize_t os_random_file_pread(intptr_t h, void* buf, size_t len, int64_t offset);
ssize_t os_stdin_file_read(intptr_t h, void* buf, size_t len);
ssize_t os_stdin_file_pread(intptr_t h, void* buf, size_t len, int64_t offset);
ssize_t os_stdout_file_writ(intptr_t h, const void* buf, size_t len);
ssize_t os_stdout_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t offset);
ssize_t os_stderr_file_writ(intptr_t h, const void* buf, size_t len);
ssize_t os_stderr_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t offset);
int os_stdout_file_sync(intptr_t h);
int os_stderr_file_sync(intptr_t h);

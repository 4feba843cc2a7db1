// The file layer: one handle type, os_file, for local files, disk devices,
// the standard streams, the null, zero and random devices and
// extended-attribute streams. A handle is a thin front over a driver record
// (os_file_ops, see os_file_drv.h) chosen when the path is opened.
//
// Results: reads and writes give a byte count or -1; seek, offset and size a
// 64-bit value or -1; sync, truncate, close and ioctl 1 done, 0 failed.
// Failures leave errno for os_file_last_verr.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/env/os_time.h"

// File-layer open flags.
enum : uint32_t {
  OS_FILE_RDONLY = 0x1,  // wins over write and read-write
  OS_FILE_WRONLY = 0x2,  // wins over read-write
  OS_FILE_RDWR = 0x4,
  OS_FILE_CREATE = 0x8,  // mode 0644, missing parents made (0755)
  OS_FILE_APPEND = 0x10,
  OS_FILE_TRUNC = 0x20,
  OS_FILE_DIRECT = 0x40,
  OS_FILE_SHARE_READ = 0x100,  // sharing: accepted, no effect here
  OS_FILE_SHARE_WRITE = 0x200,
  OS_FILE_SHARE_DELETE = 0x400,
  OS_FILE_SYNC = 0x800,
  OS_FILE_VSS = 0x10000,         // accepted, no effect here
  OS_FILE_SAVE_SPACE = 0x20000,  // all-zero pieces are not stored
  OS_FILE_STREAM = 0x80000,      // path is a double-NUL list: path, kind, name
  OS_FILE_RAW_PATH = 0x200000,   // no path normalisation
};

// Portable open flags (os_file_open3, os_fd_open).
enum : uint32_t {
  OS_O_RDONLY = 0,
  OS_O_WRONLY = 1,
  OS_O_RDWR = 2,
  OS_O_ACCMODE = 3,
  OS_O_CREAT = 0x4,
  OS_O_APPEND = 0x8,
  OS_O_TRUNC = 0x10,
  OS_O_DIRECT = 0x20,
  OS_O_EXCL = 0x40,
  OS_O_NOFOLLOW = 0x80,
  OS_O_NONBLOCK = 0x100,
  OS_O_SYNC = 0x200,
  OS_O_DIRECTORY = 0x800,
  OS_O_CLOEXEC = 0x1000,
  OS_O_LARGEFILE = 0x80000,
};

// Control codes of os_file_ioctl.
enum : uint32_t {
  OS_FILE_GET_INFO = 0,
  OS_FILE_GET_ERR_CLASS = 1,
  OS_FILE_GET_STAT = 2,
  OS_FILE_GET_SPARSE_RANGES = 3,
  OS_FILE_CAN_SAVE_SPACE = 4,
  OS_FILE_PUNCH_HOLE = 5,
  OS_FILE_SET_TIMES = 6,
  OS_FILE_LOCK = 7,
  OS_FILE_SET_READ_TIMEOUT = 8,
  OS_FILE_SET_WRITE_TIMEOUT = 9,
  OS_FILE_CHMOD = 12,
  OS_FILE_CHOWN = 13,
};

// Types of os_file_info.
enum : uint32_t {
  OS_FILE_TYPE_DIR = 1,
  OS_FILE_TYPE_FILE = 2,
  OS_FILE_TYPE_STREAM = 3,
  OS_FILE_TYPE_BLOCK = 5
};

// Record of OS_FILE_GET_INFO; callers pass 160 as its size.
struct os_file_info {
  uint32_t type;
  int64_t size;
  int64_t offset;
  uint32_t block_size;
  char model[128];
};

// Portable status record (OS_FILE_GET_STAT, os_stat, os_lstat). type: 1
// directory, 2 other, plus 0x100 for a symbolic link.
struct os_file_stat {
  uint32_t type;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  os_timespec atime;
  os_timespec mtime;
  os_timespec ctime;
  uint64_t nlink;
  uint64_t dev;
  uint64_t rdev;
  uint64_t ino;
  uint64_t reserved;
  int64_t blksize;
  uint64_t blocks;  // allocated 512-byte blocks
};

// Record of OS_FILE_SET_TIMES: access, modification, change.
struct os_file_times {
  os_timespec t[3];
};

// Record of OS_FILE_PUNCH_HOLE.
struct os_file_range {
  void* buf;  // unused by the local driver
  int64_t offset;
  int64_t length;
};

// Record of OS_FILE_LOCK. mode: 1 shared, 2 exclusive, 3 unlock; | 0x10 do
// not wait.
struct os_file_lock_range {
  uint32_t mode;
  int64_t offset;
  int64_t length;
};

struct os_file_ops;

struct os_file {
  intptr_t handle;  // driver handle; descriptor + 1 for local files, 0 none
  const os_file_ops* ops;
  char* path;          // prepared path (stream form: the whole list)
  int64_t high_water;  // end of the furthest save-space write
  uint8_t delete_on_close;
  uint8_t save_space;
  uint8_t punch;
  // Save-space bookkeeping: from this offset on the file is known to hold
  // nothing but holes (its size at open, raised by every write of data).
  int64_t hole_from;
};

os_file* os_file_open(const char* path, uint32_t flags);
// CreateFile argument order; sa is not used. No save-space handling.
os_file* os_file_open2(const char* path, uint32_t access, uint32_t share, void* sa, uint32_t disposition,
                       uint32_t attributes);
// Portable flags; bit 0x200000 of mode keeps the path raw.
os_file* os_file_open3(const char* path, uint32_t flags, uint32_t mode);
// 1 closed, 0 failed: the driver's close failed or a save-space file could
// not be brought to its full length. The handle is freed either way (unless
// the driver has no exit slot). Nothing is synced here.
int os_file_close(os_file* file);

ssize_t os_file_read(os_file* file, void* buf, size_t len);
ssize_t os_file_write(os_file* file, const void* buf, size_t len);
ssize_t os_file_pread(os_file* file, void* buf, size_t len, int64_t offset);
// With save-space on and a real offset, all-zero 64 KiB pieces are not
// stored (regular files only).
ssize_t os_file_pwrit(os_file* file, const void* buf, size_t len, int64_t offset);
ssize_t os_file_readv(os_file* file, const struct iovec* list, int count);
ssize_t os_file_writv(os_file* file, const struct iovec* list, int count);
ssize_t os_file_preadv(os_file* file, const struct iovec* list, int count, int64_t offset);
ssize_t os_file_pwritv(os_file* file, const struct iovec* list, int count, int64_t offset);
int os_file_fsync(os_file* file);
int os_file_ftruncate(os_file* file, int64_t size);
int64_t os_file_seek(os_file* file, int64_t offset, int whence);
int64_t os_file_offset(os_file* file);
int64_t os_file_size(os_file* file);
// Code 7 answers 0 done / -1 failed; every other code 1 done / 0 failed.
int os_file_ioctl(os_file* file, uint32_t code, void* arg, uint32_t arg_size);

// The save-space writer behind os_file_pwrit.
ssize_t os_file_pwrit_save_space(os_file* file, int punch, const void* buf, size_t len, int64_t offset);

int os_file_get_fd(const os_file* file);  // -1 when there is none
intptr_t os_file_get_handle(const os_file* file);
const char* os_file_get_path(const os_file* file);
int os_file_set_delete_on_close(os_file* file);
// Opens path read-only and asks OS_FILE_GET_INFO.
int os_file_get_info(const char* path, os_file_info* info);
int os_file_last_verr();
int os_file_last_vperror(os_file* file, errp_rec* errp);
// For a failed open: the verrno of errno with that number's own text ("File
// not found."), or the system's text for an errno without a number of its
// own. errno is kept.
void os_file_open_vperror(errp_rec* errp);
// Standard streams only: set the driver handle and, where given, replace the
// driver's read or write operation process-wide.
bool os_file_set_std_fd_proc(os_file* file, intptr_t handle, ssize_t (*read)(intptr_t, void*, size_t),
                             ssize_t (*write)(intptr_t, const void*, size_t));

// Control-code wrappers.
int os_file_get_stat(os_file* file, os_file_stat* st);
int os_file_get_sparse_ranges(os_file* file, void* ranges);
int os_file_can_save_space(os_file* file);
int os_file_punch_hole(os_file* file, int64_t offset, int64_t length);
int os_file_set_times(os_file* file, os_file_times* times);
int os_file_lock(os_file* file, uint32_t mode, int64_t offset, int64_t length);
int os_file_chmod(os_file* file, uint32_t mode);
int os_file_chown(os_file* file, uint32_t uid, uint32_t gid);
// Clamps ms to 1000..600000 (with a warning) and sends code 8 or 9.
int os_file_read_write_timeout(os_file* file, int is_read, uint32_t ms);
int os_file_set_read_timeout(os_file* file, uint32_t ms);
int os_file_set_write_timeout(os_file* file, uint32_t ms);

// Error class: 0 none, 1 I/O error, 2 device missing, 3 other. kind 2:
// errno, kind 1: Windows system error codes.
int os_eno_2_err_class(int kind, int error);

// Flag conversions.
uint32_t os_sflag2pf(const char* text);  // "rw,direct,sync,readonly,vss"
// The same, but a word that names no flag fails it: 0, or -1.
int os_sflag2pf_check(const char* text, uint32_t* flags);
int os_oflag2posix(uint32_t flags);
uint32_t os_posix2oflag(int flags);
uint32_t os_oflag2pf(uint32_t flags);
uint32_t os_cflag2pf(uint32_t access, uint32_t disposition);

// Prepares a path for opening (normalised unless raw, POSIX separators,
// the physical-memory name mapped) into out; null (out empty, errno
// ENAMETOOLONG) when the result does not fit: a path is never cut.
char* os_file_norm_path(const char* path, uint32_t flags, char* out, size_t size);

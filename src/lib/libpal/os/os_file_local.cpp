#include "libpal/os/os_file_local.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_dir_undo.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"

namespace {
int fd_of(intptr_t h) { return static_cast<int>(h - 1); }

struct free_deleter {
  void operator()(void* p) const { free(p); }
};

// A 4 KiB buffer aligned for direct I/O.
std::unique_ptr<uint8_t, free_deleter> probe_buffer() {
  return std::unique_ptr<uint8_t, free_deleter>(static_cast<uint8_t*>(aligned_alloc(4096, 4096)));
}

bool full_read_at(int fd, uint8_t* buf, int64_t offset, size_t len = 4096) {
  ssize_t n;
  do {
    n = pread64(fd, buf, len, offset);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(len);
}

int open_flags(uint32_t flags) {
  int o;
  if (flags & OS_FILE_RDONLY) {
    o = O_RDONLY;
  } else if (flags & OS_FILE_WRONLY) {
    o = O_WRONLY;
  } else if (flags & OS_FILE_RDWR) {
    o = O_RDWR;
  } else {
    o = O_RDONLY;
  }
  if (flags & OS_FILE_CREATE) o |= O_CREAT;
  if (flags & OS_FILE_APPEND) o |= O_APPEND;
  if (flags & OS_FILE_TRUNC) o |= O_TRUNC;
  if (flags & OS_FILE_SYNC) o |= O_SYNC;
  if (flags & OS_FILE_DIRECT) o |= O_DIRECT;
  // Non-blocking only for the open itself: a FIFO then opens without waiting
  // for its other end.
  return o | O_LARGEFILE | O_NONBLOCK;
}

bool ends_in_sep(const char* path) {
  const size_t n = strlen(path);
  return n > 0 && path[n - 1] == '/';
}

int open_blocking(const char* path, int o, mode_t mode) {
  const int fd = open(path, o, mode);
  if (fd < 0) return -1;
  // Reads and writes block: on pipes and FIFOs EAGAIN would otherwise read
  // as an error or an early end.
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}
}  // namespace

intptr_t os_local_file_init(const char* path, uint32_t flags) {
  CHK_ASSERT(path, 0);
  int o = open_flags(flags);
  // A FIFO opened without waiting for its writer reads as ended at once, and
  // one opened for writing without a reader fails: wait, as cat and dd do.
  struct stat st;
  if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) o &= ~O_NONBLOCK;
  int fd = open_blocking(path, o, 0644);
  // Only a missing folder is worth making; a name that ends in a separator
  // names a folder, never a file to create.
  if (fd < 0 && (flags & OS_FILE_CREATE) && errno == ENOENT && !ends_in_sep(path)) {
    const std::vector<std::string> missing = os_missing_parents(path);
    if (os_mkdirs_parent(path) == 0) fd = open_blocking(path, o, 0644);
    // An open that fails leaves nothing behind: not even the folders it
    // made for the file.
    if (fd < 0) os_rmdirs_made(missing);
  }
  return fd < 0 ? 0 : fd + 1;
}

intptr_t os_local_file_open2(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                             uint32_t attributes) {
  (void)share;
  (void)attributes;
  CHK_ASSERT(path, 0);
  struct stat st;
  if (disposition == 1 && lstat(path, &st) == 0) {
    errno = EEXIST;
    return 0;
  }
  return os_local_file_init(path, os_cflag2pf(access, disposition));
}

intptr_t os_local_file_open3(const char* path, int flags, int mode) {
  CHK_ASSERT(path, 0);
  const int fd = open(path, flags, mode);
  return fd < 0 ? 0 : fd + 1;
}

int os_local_file_exit(intptr_t h) { return close(fd_of(h)) == 0 ? 1 : 0; }

ssize_t os_local_file_read(intptr_t h, void* buf, size_t len) { return read(fd_of(h), buf, len); }
namespace {

// Direct I/O takes only whole, aligned sectors. The last piece of a file
// rarely is one: like dd, it goes through the page cache instead of failing
// at the very end.
template <typename Call>
ssize_t with_direct_fallback(int fd, Call call) {
  ssize_t n = call();
  if (n >= 0 || errno != EINVAL) return n;
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || !(fl & O_DIRECT) || fcntl(fd, F_SETFL, fl & ~O_DIRECT) != 0) {
    errno = EINVAL;
    return -1;
  }
  n = call();
  const int saved = errno;
  fcntl(fd, F_SETFL, fl);
  errno = saved;
  return n;
}

}  // namespace

// The offset -1 means the current position throughout the file layer.
ssize_t os_local_file_pread(intptr_t h, void* buf, size_t len, int64_t offset) {
  const int fd = fd_of(h);
  return with_direct_fallback(
      fd, [&] { return offset == -1 ? read(fd, buf, len) : pread64(fd, buf, len, offset); });
}
namespace {

// Large buffered writes go into the page cache in pieces of this size. A
// write of a few hundred KiB or more makes the file system allocate folios
// of that size, which the buddy allocator cuts from the big free blocks that
// a virtual machine's free page reporting has handed back to the host: each
// then faults in on first touch. 512 MiB written into a new file after other
// files were freed, ten runs each: 0.15 to 1.14 s (median 0.92) in 2 MiB
// calls, 0.12 to 0.66 s in 512 KiB calls, 0.12 to 0.32 s in 256 KiB calls.
constexpr size_t kCachePiece = size_t{256} << 10;

// Only where the bytes land in a page cache: a tape's record is the size of
// one write, and direct I/O keeps the caller's sizes.
bool split_into_pieces(int fd, const iovec* list, int count) {
  size_t len = 0;
  for (int i = 0; i < count && len <= kCachePiece; i++) len += list[i].iov_len;
  if (len <= kCachePiece) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return false;
  const int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && !(fl & O_DIRECT);
}

// Writes the list in calls of at most kCachePiece bytes, at offset or, for
// -1, at the file position. A call that fails or comes short after others
// went in makes the whole a short write, as one big write stopped there
// would be.
ssize_t write_in_pieces(int fd, const iovec* list, int count, int64_t offset) {
  constexpr int kParts = 64;
  size_t done = 0;
  size_t into = 0;  // bytes of list[i] already handed out
  for (int i = 0; i < count;) {
    iovec part[kParts];
    int k = 0;
    size_t want = 0;
    while (i < count && k < kParts && want < kCachePiece) {
      const size_t take = std::min(list[i].iov_len - into, kCachePiece - want);
      if (take) part[k++] = iovec{static_cast<uint8_t*>(list[i].iov_base) + into, take};
      want += take;
      into += take;
      if (into == list[i].iov_len) i++, into = 0;
    }
    if (k == 0) break;
    const ssize_t n = offset == -1 ? writev(fd, part, k) : pwritev64(fd, part, k, offset + static_cast<int64_t>(done));
    if (n < 0) return done ? static_cast<ssize_t>(done) : n;
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t os_local_file_writ(intptr_t h, const void* buf, size_t len) {
  const int fd = fd_of(h);
  const iovec one{const_cast<void*>(buf), len};
  if (split_into_pieces(fd, &one, 1)) return write_in_pieces(fd, &one, 1, -1);
  return write(fd, buf, len);
}
ssize_t os_local_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t offset) {
  const int fd = fd_of(h);
  const iovec one{const_cast<void*>(buf), len};
  if (split_into_pieces(fd, &one, 1)) return write_in_pieces(fd, &one, 1, offset);
  return with_direct_fallback(
      fd, [&] { return offset == -1 ? write(fd, buf, len) : pwrite64(fd, buf, len, offset); });
}
ssize_t os_local_file_readv(intptr_t h, const struct iovec* list, int count) {
  return readv(fd_of(h), list, count);
}
ssize_t os_local_file_writv(intptr_t h, const struct iovec* list, int count) {
  const int fd = fd_of(h);
  if (count > 0 && split_into_pieces(fd, list, count)) return write_in_pieces(fd, list, count, -1);
  return writev(fd, list, count);
}

ssize_t os_local_file_preadv(intptr_t h, const struct iovec* list, int count, int64_t offset) {
  const intptr_t file = h;
  const int size = count;
  CHK_ASSERT(file && list && size, -1);
  return preadv64(fd_of(h), list, count, offset);
}

ssize_t os_local_file_pwritv(intptr_t h, const struct iovec* list, int count, int64_t offset) {
  const intptr_t file = h;
  const int size = count;
  CHK_ASSERT(file && list && size, -1);
  const int fd = fd_of(h);
  if (count > 0 && split_into_pieces(fd, list, count)) return write_in_pieces(fd, list, count, offset);
  return pwritev64(fd, list, count, offset);
}

int os_local_file_sync(intptr_t h) { return fsync(fd_of(h)) == 0 ? 1 : 0; }
int os_local_file_truncate(intptr_t h, int64_t size) { return ftruncate64(fd_of(h), size) == 0 ? 1 : 0; }
int64_t os_local_file_seek(intptr_t h, int64_t offset, int whence) {
  return lseek64(fd_of(h), offset, whence);
}
int64_t os_local_file_offset(intptr_t h) { return lseek64(fd_of(h), 0, SEEK_CUR); }

int64_t os_local_file_probe_size(int fd) {
  auto buf = probe_buffer();
  if (!buf) return 0;
  // Devices that never end (urandom and its kind) would double the offset
  // until it overflows: stop well before, with the size unknown (0).
  constexpr int64_t kLimit = int64_t(1) << 62;
  constexpr int kMaxReads = 102401;
  int64_t low = 0, high = 4096;
  for (int reads = 0;; ++reads) {
    if (reads >= kMaxReads || high >= kLimit) return 0;
    if (!full_read_at(fd, buf.get(), high)) break;
    low = high;
    high *= 2;
  }
  while (low <= high) {
    const int64_t mid = ((low + high) / 2) & ~int64_t(4095);
    if (full_read_at(fd, buf.get(), mid)) {
      low = mid + 4096;
    } else if (mid < 4096) {
      break;
    } else {
      high = mid - 4096;
    }
  }
  return full_read_at(fd, buf.get(), low) ? low + 4096 : low;
}

namespace {

// The size of what st describes. A regular file's length is what fstat says,
// 0 included; a disk reports its own. Only devices and special files that
// report nothing are asked by seeking to their end, then by reading.
int64_t size_of(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return static_cast<int64_t>(bytes);
    unsigned long sectors = 0;
    int ssz = 0;
    if (ioctl(fd, BLKGETSIZE, &sectors) != 0 || ioctl(fd, BLKSSZGET, &ssz) != 0) return 0;
    return static_cast<int64_t>(sectors) * ssz;
  }
  const int64_t cur = lseek64(fd, 0, SEEK_CUR);
  const int64_t end = lseek64(fd, 0, SEEK_END);
  if (cur >= 0) lseek64(fd, cur, SEEK_SET);
  if (end != 0 && end != -1) return end;
  if (st.st_size != 0) return st.st_size;
  return os_local_file_probe_size(fd);
}

}  // namespace

int64_t os_local_file_size(intptr_t h) {
  const int fd = fd_of(h);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "fstat error: ");
    return -1;
  }
  return size_of(fd, st);
}

uint32_t os_local_file_get_bsize(int fd) {
  // Positioned reads: a pipe must not lose bytes to the probe.
  auto buf = probe_buffer();
  if (!buf) return 0;
  for (uint32_t n = 512; n <= 4096; n *= 2) {
    if (full_read_at(fd, buf.get(), 0, n)) return n;
  }
  return 0;
}

namespace {
int info_of(int fd, os_file_info* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  uint32_t bs = 0;
  if (S_ISDIR(st.st_mode)) {
    info->type = OS_FILE_TYPE_DIR;
    bs = 512;
  } else if (S_ISBLK(st.st_mode)) {
    info->type = OS_FILE_TYPE_BLOCK;
    int ssz = 0;
    if (ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0) bs = static_cast<uint32_t>(ssz);
  } else {
    info->type = OS_FILE_TYPE_FILE;
    // A regular file reads its first 512 bytes fully, or is shorter than
    // that: the probe could only say 512. Direct I/O may refuse 512 bytes on
    // a disk of larger sectors, so there it still asks.
    if (S_ISREG(st.st_mode) && !(fcntl(fd, F_GETFL) & O_DIRECT)) bs = 512;
  }
  if (bs == 0) bs = os_local_file_get_bsize(fd);
  info->block_size = bs ? bs : 512;
  const int64_t size = st.st_size != 0 ? st.st_size : size_of(fd, st);
  info->size = size < 0 ? 0 : size;
  info->offset = lseek64(fd, 0, SEEK_CUR);
  return 1;
}

int set_times(int fd, const os_file_times* t) {
  struct timespec ts[2];
  for (int i = 0; i < 2; ++i) {
    if (t->t[i].sec != 0) {
      ts[i] = {static_cast<time_t>(t->t[i].sec), static_cast<long>(t->t[i].nsec)};
    } else {
      ts[i] = {0, UTIME_OMIT};
    }
  }
  if (futimens(fd, ts) == 0) return 1;
  struct timeval tv[2];
  for (int i = 0; i < 2; ++i) {
    tv[i] = {static_cast<time_t>(t->t[i].sec), static_cast<suseconds_t>(t->t[i].nsec / 1000)};
  }
  return futimes(fd, tv) == 0 ? 1 : 0;
}

int lock_range(int fd, const os_file_lock_range* r) {
  struct flock64 fl = {};
  const uint32_t mode = r->mode & 0xF;
  fl.l_type = mode == 3 ? F_UNLCK : mode == 1 ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = r->offset;
  fl.l_len = r->length;
  const int cmd = (r->mode & 0x10) && mode != 3 ? F_SETLK64 : F_SETLKW64;
  int rc;
  do {
    rc = fcntl(fd, cmd, &fl);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}
}  // namespace

int os_local_file_ioctl(intptr_t h, uint32_t code, void* arg, uint32_t arg_size) {
  (void)arg_size;
  const intptr_t file = h;
  CHK_ASSERT(file, 0);
  const int fd = fd_of(h);
  switch (code) {
    case OS_FILE_GET_INFO:
      return arg ? info_of(fd, static_cast<os_file_info*>(arg)) : 0;
    case OS_FILE_GET_ERR_CLASS:
      if (!arg) return 0;
      *static_cast<uint32_t*>(arg) = static_cast<uint32_t>(os_eno_2_err_class(2, errno));
      return 1;
    case OS_FILE_GET_STAT: {
      struct stat st;
      if (!arg || fstat(fd, &st) != 0) return 0;
      os_file_stat_from_sys(&st, static_cast<os_file_stat*>(arg));
      return 1;
    }
    case OS_FILE_GET_SPARSE_RANGES:
      LOG_ERR("OS_FILE_GET_SPARSE_RANGES not imp!\n");
      return 0;
    case OS_FILE_CAN_SAVE_SPACE:
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
      return 1;
    case OS_FILE_PUNCH_HOLE: {
      if (!arg) return 0;
      const auto* r = static_cast<const os_file_range*>(arg);
      return fallocate64(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r->offset, r->length) == 0 ? 1 : 0;
    }
    case OS_FILE_SET_TIMES:
      return arg ? set_times(fd, static_cast<const os_file_times*>(arg)) : 0;
    case OS_FILE_LOCK:
      return arg ? lock_range(fd, static_cast<const os_file_lock_range*>(arg)) : -1;
    case OS_FILE_CHMOD:
      return fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(arg))) == 0 ? 1 : 0;
    case OS_FILE_CHOWN: {
      if (!arg) return 0;
      const auto* ids = static_cast<const uint32_t*>(arg);
      return fchown(fd, ids[0], ids[1]) == 0 ? 1 : 0;
    }
    default:
      errno = EPERM;
      return 0;
  }
}

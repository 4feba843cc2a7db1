/*
 * Wraps each open file in an os_file that pairs a driver's operation table with its handle and
 * prepared path. Every call is forwarded to that driver after a check that the operation exists.
 * The three open functions differ in how flags reach the driver: portable OS_FILE_* flags, access
 * and disposition codes, or POSIX-style flags with a mode, converted by the flag functions at the
 * end. Opening with OS_FILE_SAVE_SPACE turns on sparse writing: os_file_pwrit then goes through
 * os_file_pwrit_save_space, writes and truncation keep high_water and hole_from current, and
 * os_file_close grows the file to high_water.
 */
#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_zz.h"

namespace {
bool write_access(uint32_t flags) {
  // Read-only wins over any write bit set with it.
  return !(flags & OS_FILE_RDONLY) && (flags & (OS_FILE_WRONLY | OS_FILE_RDWR));
}

os_file* file_new(const os_file_ops* ops, intptr_t h, const char* path, size_t path_len) {
  // Zeroed memory, so save-space and delete-on-close start off.
  auto* f = static_cast<os_file*>(os_zalloc(sizeof(os_file)));
  if (!f) return nullptr;
  f->path = static_cast<char*>(os_memdup(path, path_len));
  if (!f->path) {
    os_free(f);
    return nullptr;
  }
  f->ops = ops;
  f->handle = h;
  return f;
}

void file_free(os_file* f) {
  os_free(f->path);
  os_free(f);
}

// Save-space writing stores nothing for all-zero pieces. That is only sound
// where a skipped piece reads back as zeros: on regular files, in ranges
// known to be holes (see hole_from) or that are punched.
void save_space_setup(os_file* f, uint32_t flags, bool* failed) {
  *failed = false;
  if (!(flags & OS_FILE_SAVE_SPACE) || !write_access(flags)) return;
  if (os_file_ioctl(f, OS_FILE_CAN_SAVE_SPACE, nullptr, 0) != 1) return;
  os_file_stat st{};
  if (os_file_get_stat(f, &st) != 1 || !S_ISREG(st.mode)) return;
  const int64_t size = os_file_size(f);
  if (size < 0) {
    *failed = true;
    return;
  }
  // Both marks start at the current size. Bytes below it may hold old data, so zeros there must be
  // stored or punched; everything past it is a hole.
  f->high_water = size;
  f->hole_from = size;
  f->save_space = 1;
  // A truncating open has already emptied the file, so there is no old data to punch away.
  f->punch = (flags & OS_FILE_TRUNC) ? 0 : 1;
}

// The prepared path in a buffer sized to the name (never cut: a path cut
// short names another file); null when memory runs out.
std::unique_ptr<char[], void (*)(void*)> prepared_path(const char* path, uint32_t flags) {
  // The buffer is at least as long as "/dev/pmem", the name os_file_norm_path may put in place of
  // the given path.
  const size_t size = std::max(strlen(path) + 1, sizeof("/dev/pmem"));
  std::unique_ptr<char[], void (*)(void*)> out(static_cast<char*>(os_malloc(size)), os_free);
  if (out && !os_file_norm_path(path, flags, out.get(), size)) out.reset();
  return out;
}

// A write the save-space bookkeeping cannot place: nothing may be skipped
// from now on.
void untracked_write(os_file* f, ssize_t n) {
  // Sequential and vectored writes land at offsets this code does not track. After any of them,
  // every zero run is stored or punched.
  if (f->save_space && n > 0) f->hole_from = INT64_MAX;
}
}  // namespace

char* os_file_norm_path(const char* path, uint32_t flags, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  // This one name maps straight to the memory device and skips normalization.
  if (strcmp(path, "\\\\.\\PhysicalMemory") == 0) return os_path_copy("/dev/pmem", out, size);
  char* work = os_strdup(path);
  if (!work) {
    out[0] = 0;
    return nullptr;
  }
  if (!(flags & OS_FILE_RAW_PATH)) path_normalize(work);
  char* rc = os_path_to_posix(work, out, size);
  // errno from the conversion is kept across os_free.
  const int eno = errno;
  os_free(work);
  errno = eno;
  return rc;
}

os_file* os_file_open(const char* path, uint32_t flags) {
  CHK_ASSERT(path, nullptr);
  const char* plain = path;
  os_file* f = nullptr;
  intptr_t h = 0;
  const os_file_ops* ops = nullptr;
  if (flags & OS_FILE_STREAM) {
    const char* items[3] = {};
    int total = 0;
    // With OS_FILE_STREAM, the path is a list of NUL-separated items: a file, then an optional
    // stream kind and name. total is the length of the whole list, which is kept as the file's
    // path.
    const int n = str_split_zz(path, items, 3, &total);
    if (n < 1) {
      os_set_verr(VERR_INVALID_PARAMETER);
      return nullptr;
    }
    if (n >= 2) {
      // Only kind "X" is handled, through the extended-attribute driver.
      if (strcmp(items[1], "X") != 0) {
        os_set_verr(VERR_NOT_SUPPORTED);
        return nullptr;
      }
      ops = &os_xattr_file_ops;
      h = ops->xopen(items[0], items[1], n == 3 ? items[2] : "", flags);
      if (!h) return nullptr;
      f = file_new(ops, h, path, static_cast<size_t>(total));
    }
    // A single item is a plain file path, opened the normal way below.
    plain = items[0];
  }
  if (!ops) {
    const auto prepared = prepared_path(plain, flags);
    if (!prepared) return nullptr;
    ops = os_file_find_ops(prepared.get());
    CHK_ASSERT(ops->init, nullptr);
    h = ops->init(prepared.get(), flags);
    if (!h) return nullptr;
    f = file_new(ops, h, prepared.get(), strlen(prepared.get()) + 1);
  }
  // When file_new fails, the driver handle is released and the driver's errno is kept.
  if (!f) {
    const int eno = errno;
    if (ops->exit) ops->exit(h);
    errno = eno;
    return nullptr;
  }
  bool failed;
  // If the file's size cannot be read, the whole open fails and the file is closed.
  save_space_setup(f, flags, &failed);
  if (failed) {
    const int eno = errno;
    os_file_close(f);
    errno = eno;
    return nullptr;
  }
  return f;
}

os_file* os_file_open2(const char* path, uint32_t access, uint32_t share, void* sa, uint32_t disposition,
                       uint32_t attributes) {
  (void)sa;
  CHK_ASSERT(path, nullptr);
  const auto prepared = prepared_path(path, 0);
  if (!prepared) return nullptr;
  const os_file_ops* ops = os_file_find_ops(prepared.get());
  intptr_t h = 0;
  if (ops->open2) {
    h = ops->open2(prepared.get(), access, share, disposition, attributes);
  } else {
    CHK_ASSERT(ops->init, nullptr);
    // Drivers without open2 get the codes converted to portable flags.
    h = ops->init(prepared.get(), os_cflag2pf(access, disposition));
  }
  if (!h) return nullptr;
  os_file* f = file_new(ops, h, prepared.get(), strlen(prepared.get()) + 1);
  if (!f && ops->exit) ops->exit(h);
  return f;
}

os_file* os_file_open3(const char* path, uint32_t flags, uint32_t mode) {
  CHK_ASSERT(path, nullptr);
  // Only the OS_FILE_RAW_PATH bit of mode steers path handling. The rest of mode, without that
  // bit, is the creation mode.
  const auto prepared = prepared_path(path, mode & OS_FILE_RAW_PATH);
  if (!prepared) return nullptr;
  const os_file_ops* ops = os_file_find_ops(prepared.get());
  intptr_t h = 0;
  if (ops->open3) {
    h = ops->open3(prepared.get(), os_oflag2posix(flags), static_cast<int>(mode & ~OS_FILE_RAW_PATH));
  } else {
    CHK_ASSERT(ops->init, nullptr);
    h = ops->init(prepared.get(), os_oflag2pf(flags));
  }
  if (!h) return nullptr;
  os_file* f = file_new(ops, h, prepared.get(), strlen(prepared.get()) + 1);
  if (!f && ops->exit) ops->exit(h);
  return f;
}

int os_file_close(os_file* file) {
  CHK_ASSERT(file, 0);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->exit, 0);
  // No sync here: data reaches the storage when the caller asks for it
  // (conv=fsync); a sync at every close would double the time of a copy.
  bool cut_ok = true;
  int cut_errno = 0;
  if (ctx->save_space) {
    // Skipped zero pieces at the end leave the file short; only ever grow
    // it here, so that nothing written past the mark is cut away. A file
    // left short lacks those zeros: that is a failed close.
    const int64_t size = os_file_size(ctx);
    // Example: high_water is 10 MiB, and a final zero run from 8 MiB was skipped. The size reads 8
    // MiB, so the file is truncated up to 10 MiB.
    cut_ok = size >= 0 && (size >= ctx->high_water || os_file_ftruncate(ctx, ctx->high_water) == 1);
    if (!cut_ok) {
      cut_errno = errno;
      PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "close [%s] size=%lld error: ", ctx->path,
             static_cast<long long>(ctx->high_water));
    }
  }
  int rc = ctx->ops->exit(ctx->handle);
  // The stored path is removed only after a successful close.
  if (rc == 1 && ctx->delete_on_close) unlink(ctx->path);
  if (rc != 1) PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "close [%s] error: ", ctx->path);
  file_free(ctx);
  // A failed grow turns a good close into 0 with the grow's errno. The file is freed either way,
  // so the caller must not close it again.
  if (rc == 1 && !cut_ok) {
    errno = cut_errno;
    rc = 0;
  }
  return rc;
}

ssize_t os_file_read(os_file* file, void* buf, size_t len) {
  CHK_ASSERT(file && buf, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->read, -1);
  return ctx->ops->read(ctx->handle, buf, len);
}

ssize_t os_file_write(os_file* file, const void* buf, size_t len) {
  CHK_ASSERT(file && buf, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->writ, -1);
  const ssize_t n = ctx->ops->writ(ctx->handle, buf, len);
  untracked_write(ctx, n);
  return n;
}

ssize_t os_file_pread(os_file* file, void* buf, size_t len, int64_t offset) {
  CHK_ASSERT(file && buf, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->pread, -1);
  return ctx->ops->pread(ctx->handle, buf, len, offset);
}

ssize_t os_file_pwrit(os_file* file, const void* buf, size_t len, int64_t offset) {
  CHK_ASSERT(file && buf, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->pwrit, -1);
  // An offset of -1 cannot be placed, so it takes the plain path.
  if (!ctx->save_space || offset == -1) {
    const ssize_t n = ctx->ops->pwrit(ctx->handle, buf, len, offset);
    untracked_write(ctx, n);
    return n;
  }
  const ssize_t n = os_file_pwrit_save_space(ctx, ctx->punch, buf, len, offset);
  if (n < 0) return -1;
  // high_water records the furthest end reached, zero runs included, for the grow at close.
  if (offset + n > ctx->high_water) ctx->high_water = offset + n;
  return n;
}

ssize_t os_file_readv(os_file* file, const struct iovec* list, int count) {
  CHK_ASSERT(file, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->readv, -1);
  return ctx->ops->readv(ctx->handle, list, count);
}

ssize_t os_file_writv(os_file* file, const struct iovec* list, int count) {
  CHK_ASSERT(file, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->writv, -1);
  const ssize_t n = ctx->ops->writv(ctx->handle, list, count);
  untracked_write(ctx, n);
  return n;
}

ssize_t os_file_preadv(os_file* file, const struct iovec* list, int count, int64_t offset) {
  CHK_ASSERT(file, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->preadv, -1);
  return ctx->ops->preadv(ctx->handle, list, count, offset);
}

ssize_t os_file_pwritv(os_file* file, const struct iovec* list, int count, int64_t offset) {
  CHK_ASSERT(file, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->pwritv, -1);
  const ssize_t n = ctx->ops->pwritv(ctx->handle, list, count, offset);
  untracked_write(ctx, n);
  return n;
}

int os_file_fsync(os_file* file) {
  CHK_ASSERT(file, 0);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->sync, 0);
  return ctx->ops->sync(ctx->handle);
}

int os_file_ftruncate(os_file* file, int64_t size) {
  CHK_ASSERT(file, 0);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->truncate, 0);
  const int rc = ctx->ops->truncate(ctx->handle, size);
  if (rc == 1 && ctx->save_space) {
    // A cut file must not grow back to its old length at close, and what
    // lies past the cut reads as zeros.
    ctx->high_water = size;
    if (ctx->hole_from > size) ctx->hole_from = size;
  }
  return rc;
}

int64_t os_file_seek(os_file* file, int64_t offset, int whence) {
  CHK_ASSERT(file, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->seek, -1);
  return ctx->ops->seek(ctx->handle, offset, whence);
}

int64_t os_file_offset(os_file* file) {
  CHK_ASSERT(file, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->offset, -1);
  return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file* file) {
  CHK_ASSERT(file, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->size, -1);
  return ctx->ops->size(ctx->handle);
}

int os_file_ioctl(os_file* file, uint32_t code, void* arg, uint32_t arg_size) {
  // A null file gives 0 without an assertion.
  if (!file) return 0;
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->ioctl, 0);
  const int rc = ctx->ops->ioctl(ctx->handle, code, arg, arg_size);
  // After the driver's call, the model field is filled here, whatever the call returned.
  if (code == OS_FILE_GET_INFO && arg) {
    auto* info = static_cast<os_file_info*>(arg);
    // Only the local driver's handle is a descriptor worth asking.
    const int fd = ctx->ops == &os_local_file_ops ? os_file_get_fd(ctx) : -1;
    os_dev_get_model(fd, info->model, sizeof(info->model), ctx->path);
  }
  return rc;
}

ssize_t os_file_pwrit_save_space(os_file* file, int punch, const void* buf, size_t len, int64_t offset) {
  CHK_ASSERT(file && buf, -1);
  os_file* ctx = file;
  CHK_ASSERT(ctx->ops->pwrit, -1);
  // The buffer is scanned in 64 KiB pieces. Neighbouring pieces of the same kind merge into one
  // run, and a run is flushed when the kind changes. Example: for 196608 bytes of data, zeros and
  // data, the calls are write_run(0, 64K), zero_run(64K, 64K) and write_run(128K, 64K).
  constexpr size_t kPiece = 65536;
  const auto* p = static_cast<const uint8_t*>(buf);
  ssize_t done = 0;

  // Writes [start, start + n) of the buffer; false on a failure.
  auto write_run = [&](size_t start, size_t n) {
    size_t off = 0;
    while (off < n) {
      // A short write continues from where it stopped. A zero-byte write would never advance, so
      // it becomes EIO.
      const ssize_t w = ctx->ops->pwrit(ctx->handle, p + start + off, n - off, offset + int64_t(start + off));
      if (w < 0) return false;
      if (w == 0) {
        errno = EIO;
        return false;
      }
      off += size_t(w);
    }
    done += ssize_t(n);
    const int64_t end = offset + int64_t(start + n);
    // hole_from only moves up: data stored past it means that part is no longer a hole.
    if (end > ctx->hole_from) ctx->hole_from = end;
    return true;
  };
  // An all-zero run: skipped where the file is known to be a hole, else
  // punched (with punch on) or, where punching is refused, written.
  auto zero_run = [&](size_t start, size_t n) {
    const int64_t a = offset + int64_t(start), b = a + int64_t(n);
    // Only the part of the run below hole_from can hold old data; the rest is skipped. Example:
    // for a run [64K,192K) with hole_from 100K, [64K,100K) is punched or written and [100K,192K)
    // is skipped.
    const int64_t stored_end = b < ctx->hole_from ? b : ctx->hole_from;
    if (a < stored_end) {
      const size_t m = size_t(stored_end - a);
      const bool punched = punch && os_file_punch_hole(ctx, a, int64_t(m)) == 1;
      if (!punched) {
        if (punch)
          LOG_DBG("punch hole off=%lld len=%zu refused, writing zeros\n", static_cast<long long>(a), m);
        if (!write_run(start, m)) return false;
        done -= ssize_t(m);  // counted below with the rest of the run
      }
    }
    // The whole run counts as written, skipped part included, so done equals len on success.
    done += ssize_t(n);
    return true;
  };

  size_t data_start = 0, data_len = 0, zero_start = 0, zero_len = 0;
  for (size_t pos = 0; pos < len; pos += kPiece) {
    const size_t n = len - pos < kPiece ? len - pos : kPiece;
    if (mem_is_all_byte(p + pos, 0, n)) {
      if (data_len && !write_run(data_start, data_len)) return -1;
      data_len = 0;
      if (!zero_len) zero_start = pos;
      zero_len += n;
    } else {
      if (zero_len && !zero_run(zero_start, zero_len)) return -1;
      zero_len = 0;
      if (!data_len) data_start = pos;
      data_len += n;
    }
  }
  // The loop flushes one kind each time the other starts, so at most one of these two runs is
  // left.
  if (zero_len && !zero_run(zero_start, zero_len)) return -1;
  if (data_len && !write_run(data_start, data_len)) return -1;
  return done;
}

int os_file_get_fd(const os_file* file) {
  if (!file || !file->handle) return -1;
  // The handle is read as the descriptor plus one, so a zero handle gives -1.
  return static_cast<int>(file->handle - 1);
}

intptr_t os_file_get_handle(const os_file* file) {
  CHK_ASSERT(file, 0);
  return file->handle;
}

const char* os_file_get_path(const os_file* file) {
  CHK_ASSERT(file, nullptr);
  return file->path;
}

int os_file_set_delete_on_close(os_file* file) {
  CHK_ASSERT(file, 0);
  file->delete_on_close = 1;
  return 1;
}

int os_file_get_info(const char* path, os_file_info* info) {
  CHK_ASSERT(path && info, 0);
  os_file* f = os_file_open(path, OS_FILE_RDONLY);
  if (!f) return 0;
  const int rc = os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof(*info));
  os_file_close(f);
  return rc;
}

int os_file_last_verr() { return os_verr_get(errno); }

int os_file_last_vperror(os_file* file, errp_rec* errp) {
  (void)file;
  const int eno = errno;
  char text[256];
  ERRP_SET(errp, os_verr_get(eno), "%s", os_strerror_buf(eno, text, sizeof(text)));
  return 0;
}

void os_file_open_vperror(errp_rec* errp) {
  const int eno = errno;
  const int verrno = os_verr_get(eno);
  char text[256];
  // An errno with no library code is reported as -1 with its text; otherwise only the code is set.
  if (verrno == -1)
    ERRP_SET(errp, -1, "%s", os_strerror_buf(eno, text, sizeof(text)));
  else
    ERRP_SET(errp, verrno, nullptr);
  // Restores errno, so callers can still read it after the report.
  errno = eno;
}

bool os_file_set_std_fd_proc(os_file* file, intptr_t handle, ssize_t (*read)(intptr_t, void*, size_t),
                             ssize_t (*write)(intptr_t, const void*, size_t)) {
  CHK_ASSERT(file, false);
  os_file_ops* ops = nullptr;
  // The standard drivers' operation tables are changed in place, so every file that uses one of
  // them sees the new operation. A null pointer keeps the current one.
  if (file->ops == &os_stdin_file_ops) ops = &os_stdin_file_ops;
  if (file->ops == &os_stdout_file_ops) ops = &os_stdout_file_ops;
  if (file->ops == &os_stderr_file_ops) ops = &os_stderr_file_ops;
  if (!ops) {
    LOG_ERR("error: only support stdin|stdout|stderr\n");
    return false;
  }
  file->handle = handle;
  if (read) ops->read = read;
  if (write) ops->writ = write;
  return true;
}

int os_file_get_stat(os_file* file, os_file_stat* st) {
  return os_file_ioctl(file, OS_FILE_GET_STAT, st, sizeof(*st));
}

int os_file_get_sparse_ranges(os_file* file, void* ranges) {
  return os_file_ioctl(file, OS_FILE_GET_SPARSE_RANGES, ranges, 0);
}

int os_file_can_save_space(os_file* file) { return os_file_ioctl(file, OS_FILE_CAN_SAVE_SPACE, nullptr, 0); }

int os_file_punch_hole(os_file* file, int64_t offset, int64_t length) {
  os_file_range r{nullptr, offset, length};
  return os_file_ioctl(file, OS_FILE_PUNCH_HOLE, &r, sizeof(r));
}

int os_file_set_times(os_file* file, os_file_times* times) {
  return os_file_ioctl(file, OS_FILE_SET_TIMES, times, sizeof(*times));
}

int os_file_lock(os_file* file, uint32_t mode, int64_t offset, int64_t length) {
  os_file_lock_range r{mode, offset, length};
  if (!file) return -1;
  return os_file_ioctl(file, OS_FILE_LOCK, &r, sizeof(r));
}

int os_file_chmod(os_file* file, uint32_t mode) {
  // The mode travels in the argument pointer itself, with size 0.
  return os_file_ioctl(file, OS_FILE_CHMOD, reinterpret_cast<void*>(static_cast<uintptr_t>(mode)), 0);
}

int os_file_chown(os_file* file, uint32_t uid, uint32_t gid) {
  uint32_t ids[2] = {uid, gid};
  return os_file_ioctl(file, OS_FILE_CHOWN, ids, sizeof(ids));
}

int os_file_read_write_timeout(os_file* file, int is_read, uint32_t ms) {
  uint32_t v = ms;
  // The value is clamped to 1 to 600 seconds. For example, 250 ms becomes 1000 ms, with a warning
  // showing 0s.
  if (v < 1000) {
    LOG_WARN("timeout=%ds fix=%ds error: too short\n", static_cast<int>(ms / 1000), 1);
    v = 1000;
  } else if (v > 600000) {
    LOG_WARN("timeout=%ds fix=%ds error: too long\n", static_cast<int>(ms / 1000), 600);
    v = 600000;
  }
  return os_file_ioctl(file, is_read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &v, sizeof(v));
}

int os_file_set_read_timeout(os_file* file, uint32_t ms) { return os_file_read_write_timeout(file, 1, ms); }

int os_file_set_write_timeout(os_file* file, uint32_t ms) { return os_file_read_write_timeout(file, 0, ms); }

int os_eno_2_err_class(int kind, int error) {
  // Zero error is class 0. Kind 2 sorts errno values: EIO is 1, ENXIO is 2 and others are 3. Kind
  // 1 maps the listed codes to 2 or 1, and everything else is 3.
  if (error == 0) return 0;
  if (kind == 2) {
    if (error == EIO) return 1;
    if (error == ENXIO) return 2;
    return 3;
  }
  if (kind == 1) {
    if (error == 2 || error == 55) return 2;
    if (error == 23 || error == 1117) return 1;
  }
  return 3;
}

namespace {

// The open-flag bits of the words of a "flags" text; words no flag has are
// counted in *unknown.
uint32_t sflag_words(const char* text, int* unknown) {
  uint32_t access = 0, bits = 0;
  char word[64];
  for (const char* p = text; *p;) {
    // Words are split on comma, dot or dash. Empty words are skipped, and a word longer than 63
    // characters is cut.
    const size_t n = strcspn(p, ",.-");
    if (n > 0) {
      str_safecopy_trunc(word, n + 1 < sizeof(word) ? n + 1 : sizeof(word), p);
      if (strcasecmp(word, "rw") == 0) {
        // The last access word wins, while bit words add up. For example, "readonly,rw,sync" gives
        // OS_FILE_RDWR | OS_FILE_SYNC.
        access = OS_FILE_RDWR;
      } else if (strcasecmp(word, "readonly") == 0) {
        access = OS_FILE_RDONLY;
      } else if (strcasecmp(word, "direct") == 0) {
        bits |= OS_FILE_DIRECT;
      } else if (strcasecmp(word, "sync") == 0) {
        bits |= OS_FILE_SYNC;
      } else if (strcasecmp(word, "vss") == 0) {
        bits |= OS_FILE_VSS;
      } else {
        ++*unknown;
        char shown[URL_BUF_SIZE];
        LOG_WARN("flags=[%s] not support\n", url_text_shown(word, shown, sizeof shown));
      }
    }
    p += n;
    if (*p) ++p;
  }
  return bits | access;
}

}  // namespace

uint32_t os_sflag2pf(const char* text) {
  CHK_ASSERT(text, 0);
  int unknown = 0;
  // Unknown words are only logged. os_sflag2pf_check still sets *flags but returns -1 for them.
  return sflag_words(text, &unknown);
}

int os_sflag2pf_check(const char* text, uint32_t* flags) {
  CHK_ASSERT(text && flags, -1);
  int unknown = 0;
  *flags = sflag_words(text, &unknown);
  return unknown == 0 ? 0 : -1;
}

namespace {
struct flag_pair {
  uint32_t portable;
  int posix;
};
constexpr flag_pair kFlagPairs[] = {
    {OS_O_CREAT, O_CREAT},         {OS_O_APPEND, O_APPEND},       {OS_O_TRUNC, O_TRUNC},
    {OS_O_DIRECT, O_DIRECT},       {OS_O_EXCL, O_EXCL},           {OS_O_NOFOLLOW, O_NOFOLLOW},
    {OS_O_NONBLOCK, O_NONBLOCK},   {OS_O_DIRECTORY, O_DIRECTORY}, {OS_O_CLOEXEC, O_CLOEXEC},
    {OS_O_LARGEFILE, O_LARGEFILE},
};
}  // namespace

int os_oflag2posix(uint32_t flags) {
  const uint32_t acc = flags & OS_O_ACCMODE;
  // Any access value other than write-only or read-write is read-only.
  int out = acc == OS_O_WRONLY ? O_WRONLY : acc == OS_O_RDWR ? O_RDWR : O_RDONLY;
  for (const auto& fp : kFlagPairs) {
    if (flags & fp.portable) out |= fp.posix;
  }
  if (flags & OS_O_SYNC) out |= O_SYNC;
  return out;
}

uint32_t os_posix2oflag(int flags) {
  const int acc = flags & O_ACCMODE;
  uint32_t out = acc == O_WRONLY ? OS_O_WRONLY : acc == O_RDWR ? OS_O_RDWR : OS_O_RDONLY;
  for (const auto& fp : kFlagPairs) {
    // A pair maps only when all of its POSIX bits are set. A pair whose POSIX value is 0 here is
    // skipped, since every flag word would match it.
    if (fp.posix && (flags & fp.posix) == fp.posix) out |= fp.portable;
  }
  if (flags & O_SYNC) out |= OS_O_SYNC;  // either bit of the O_SYNC pair
  return out;
}

uint32_t os_oflag2pf(uint32_t flags) {
  const uint32_t acc = flags & OS_O_ACCMODE;
  uint32_t out = 0x80;
  out |= acc == OS_O_WRONLY ? OS_FILE_WRONLY : acc == OS_O_RDWR ? OS_FILE_RDWR : OS_FILE_RDONLY;
  if (flags & OS_O_CREAT) out |= OS_FILE_CREATE;
  if (flags & OS_O_APPEND) out |= OS_FILE_APPEND;
  if (flags & OS_O_TRUNC) out |= OS_FILE_TRUNC;
  if (flags & OS_O_DIRECT) out |= OS_FILE_DIRECT;
  if (flags & OS_O_SYNC) out |= OS_FILE_SYNC;
  return out;
}

uint32_t os_cflag2pf(uint32_t access, uint32_t disposition) {
  constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u, kExec = 0x20000000u;
  uint32_t out = 0;
  // Read or execute access gives read-only, or read-write with the write bit as well. Write alone
  // gives write-only, and none of them leaves the access bits empty.
  if (access & (kRead | kExec)) {
    out = (access & kWrite) ? OS_FILE_RDWR : OS_FILE_RDONLY;
  } else if (access & kWrite) {
    out = OS_FILE_WRONLY;
  }
  // Dispositions without a case add no create or truncate flag.
  switch (disposition) {
    case 1:  // create new
    case 4:  // open always
      out |= OS_FILE_CREATE;
      break;
    case 2:  // create always
      out |= OS_FILE_CREATE | OS_FILE_TRUNC;
      break;
    case 5:  // truncate existing
      out |= OS_FILE_TRUNC;
      break;
    default:
      break;
  }
  return out;
}

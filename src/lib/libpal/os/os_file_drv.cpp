#include "libpal/os/os_file_drv.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "libpal/env/os_mutex.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_local.h"

namespace {
intptr_t handle_1(const char*, uint32_t) { return 1; }
intptr_t handle_3(const char*, uint32_t) { return 3; }
int exit_1(intptr_t) { return 1; }

int std_fd(intptr_t h, int fallback) { return h > 0 ? static_cast<int>(h - 1) : fallback; }

ssize_t write_all(int fd, const void* buf, size_t len) {
  // Terminals and pipes may take less than asked; the caller asked for all.
  size_t done = 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (done < len) {
    const ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? static_cast<ssize_t>(done) : n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t fill_random(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = getrandom(p + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

// Where standard output stood when its file was first opened, or -1 when it
// cannot seek (a pipe, a terminal). A positioned write lands that far past
// it: as dd counts seek= from where the stream stands, and a run that
// follows another on one descriptor goes on after it. Opened again (a
// retry), the same file keeps its origin; another file behind descriptor 1
// gets its own.
struct stdout_origin {
  bool known;
  dev_t dev;
  ino_t ino;
};
stdout_origin g_stdout_file{};
std::atomic<int64_t> g_stdout_base{-1};

os_mutex* stdout_lock() {
  static os_mutex* m = os_mutex_new();
  return m;
}

intptr_t stdout_init(const char*, uint32_t) {
  struct stat st;
  os_mutex_guard lock(stdout_lock());
  if (fstat(1, &st) != 0) {
    g_stdout_file = stdout_origin{};
    g_stdout_base.store(-1);
  } else if (!g_stdout_file.known || g_stdout_file.dev != st.st_dev || g_stdout_file.ino != st.st_ino) {
    g_stdout_file = stdout_origin{true, st.st_dev, st.st_ino};
    g_stdout_base.store(lseek(1, 0, SEEK_CUR));
  }
  return 2;
}

os_mutex* probe_lock() {
  static os_mutex* m = os_mutex_new();
  return m;
}
const os_file_probe* g_probes[4];
}  // namespace

int os_comm_file_sync(intptr_t) { return 1; }
int os_comm_file_truncate(intptr_t, int64_t) { return 1; }
int64_t os_comm_file_seek(intptr_t, int64_t, int) { return 0; }
int64_t os_comm_file_offset(intptr_t) { return 0; }
int64_t os_comm_file_size(intptr_t) { return 0; }

int os_comm_file_ioctl(intptr_t, uint32_t code, void* arg, uint32_t) {
  if (code == OS_FILE_GET_INFO && arg) {
    auto* info = static_cast<os_file_info*>(arg);
    info->type = OS_FILE_TYPE_STREAM;
    info->size = 0;
    info->offset = 0;
    info->block_size = 512;
    return 1;
  }
  if (code == OS_FILE_GET_ERR_CLASS && arg) {
    *static_cast<uint32_t*>(arg) = 0;
    return 1;
  }
  return 0;
}

// The null device reads as already ended, as the kernel's does.
ssize_t os_null_file_read(intptr_t, void*, size_t) { return 0; }
ssize_t os_null_file_pread(intptr_t, void*, size_t, int64_t) { return 0; }
ssize_t os_null_file_writ(intptr_t, const void*, size_t len) { return static_cast<ssize_t>(len); }
ssize_t os_null_file_pwrit(intptr_t, const void*, size_t len, int64_t) { return static_cast<ssize_t>(len); }

ssize_t os_zero_file_read(intptr_t, void* buf, size_t len) {
  if (len) memset(buf, 0, len);
  return static_cast<ssize_t>(len);
}
ssize_t os_zero_file_pread(intptr_t h, void* buf, size_t len, int64_t) {
  return os_zero_file_read(h, buf, len);
}

// Served from the kernel's generator: the bytes may end up as key material.
ssize_t os_random_file_read(intptr_t, void* buf, size_t len) { return len ? fill_random(buf, len) : 0; }
ssize_t os_random_file_pread(intptr_t h, void* buf, size_t len, int64_t) {
  return os_random_file_read(h, buf, len);
}

ssize_t os_stdin_file_read(intptr_t h, void* buf, size_t len) { return read(std_fd(h, 0), buf, len); }
ssize_t os_stdin_file_pread(intptr_t h, void* buf, size_t len, int64_t) {
  return read(std_fd(h, 0), buf, len);
}
ssize_t os_stdout_file_writ(intptr_t h, const void* buf, size_t len) {
  return write_all(std_fd(h, 1), buf, len);
}
// Moved there and written, rather than written in place: the descriptor is
// shared, and whoever writes to it next goes on after these bytes (with
// O_APPEND they land at the end, as dd's do).
ssize_t os_stdout_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t offset) {
  const int fd = std_fd(h, 1);
  const int64_t base = g_stdout_base.load();
  if (offset >= 0 && base >= 0) {
    if (offset > INT64_MAX - base) {
      errno = EOVERFLOW;
      return -1;
    }
    if (lseek(fd, static_cast<off_t>(base + offset), SEEK_SET) < 0) return -1;
  }
  return write_all(fd, buf, len);
}
ssize_t os_stderr_file_writ(intptr_t h, const void* buf, size_t len) {
  return write_all(std_fd(h, 2), buf, len);
}
ssize_t os_stderr_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t) {
  return write_all(std_fd(h, 2), buf, len);
}
int os_stdout_file_sync(intptr_t h) { return fsync(std_fd(h, 1)) == 0 ? 1 : 0; }
int os_stderr_file_sync(intptr_t h) { return fsync(std_fd(h, 2)) == 0 ? 1 : 0; }

// clang-format off
os_file_ops os_local_file_ops = {
    "file", os_local_file_init, os_local_file_open2, os_local_file_open3, nullptr, os_local_file_exit,
    os_local_file_read, os_local_file_writ, os_local_file_pread, os_local_file_pwrit,
    os_local_file_readv, os_local_file_writv, os_local_file_preadv, os_local_file_pwritv,
    os_local_file_sync, os_local_file_truncate, os_local_file_seek, os_local_file_offset,
    os_local_file_size, os_local_file_ioctl};

os_file_ops os_stdin_file_ops = {
    "stdin", handle_1, nullptr, nullptr, nullptr, exit_1,
    os_stdin_file_read, nullptr, os_stdin_file_pread, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    os_comm_file_sync, os_comm_file_truncate, os_comm_file_seek, os_comm_file_offset,
    os_comm_file_size, os_comm_file_ioctl};

os_file_ops os_stdout_file_ops = {
    "stdout", stdout_init, nullptr, nullptr, nullptr, exit_1,
    nullptr, os_stdout_file_writ, nullptr, os_stdout_file_pwrit,
    nullptr, nullptr, nullptr, nullptr,
    os_stdout_file_sync, os_comm_file_truncate, os_comm_file_seek, os_comm_file_offset,
    os_comm_file_size, os_comm_file_ioctl};

os_file_ops os_stderr_file_ops = {
    "stderr", handle_3, nullptr, nullptr, nullptr, exit_1,
    nullptr, os_stderr_file_writ, nullptr, os_stderr_file_pwrit,
    nullptr, nullptr, nullptr, nullptr,
    os_stderr_file_sync, os_comm_file_truncate, os_comm_file_seek, os_comm_file_offset,
    os_comm_file_size, os_comm_file_ioctl};

const os_file_ops os_null_file_ops = {
    "null", handle_1, nullptr, nullptr, nullptr, exit_1,
    os_null_file_read, os_null_file_writ, os_null_file_pread, os_null_file_pwrit,
    nullptr, nullptr, nullptr, nullptr,
    os_comm_file_sync, os_comm_file_truncate, os_comm_file_seek, os_comm_file_offset,
    os_comm_file_size, os_comm_file_ioctl};

// Written, both take the bytes and keep none, as the kernel's devices of
// these names do (dd writes to them happily).
const os_file_ops os_zero_file_ops = {
    "zero", handle_1, nullptr, nullptr, nullptr, exit_1,
    os_zero_file_read, os_null_file_writ, os_zero_file_pread, os_null_file_pwrit,
    nullptr, nullptr, nullptr, nullptr,
    os_comm_file_sync, os_comm_file_truncate, os_comm_file_seek, os_comm_file_offset,
    os_comm_file_size, os_comm_file_ioctl};

const os_file_ops os_random_file_ops = {
    "random", handle_1, nullptr, nullptr, nullptr, exit_1,
    os_random_file_read, os_null_file_writ, os_random_file_pread, os_null_file_pwrit,
    nullptr, nullptr, nullptr, nullptr,
    os_comm_file_sync, os_comm_file_truncate, os_comm_file_seek, os_comm_file_offset,
    os_comm_file_size, os_comm_file_ioctl};
// clang-format on

int os_file_add_probe(const os_file_probe* probe) {
  CHK_ASSERT(probe, -1);
  os_mutex_guard lock(probe_lock());
  for (auto& slot : g_probes) {
    if (!slot) {
      slot = probe;
      return 0;
    }
  }
  return -1;
}

const os_file_ops* os_file_find_ops(const char* path) {
  CHK_ASSERT(path, &os_local_file_ops);
  {
    os_mutex_guard lock(probe_lock());
    for (const auto* slot : g_probes) {
      const os_file_ops* found = slot && slot->probe ? slot->probe(path) : nullptr;
      if (found) return found;
    }
  }
  if (strncmp(path, "/dev/", 5) == 0) {
    static const os_file_ops* const table[] = {&os_local_file_ops,  &os_stdin_file_ops, &os_stdout_file_ops,
                                               &os_stderr_file_ops, &os_null_file_ops,  &os_zero_file_ops,
                                               &os_random_file_ops};
    for (const os_file_ops* ops : table) {
      if (strcmp(path + 5, ops->name) == 0) return ops;
    }
  }
  return &os_local_file_ops;
}

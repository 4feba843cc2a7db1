#include "libpal/os/os_file_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libpal/env/os_flag.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"

namespace {

bool aborted(const volatile int32_t* abort) { return os_flag_get(abort) != 0; }

// Drivers whose handle is a descriptor (plus one); the device drivers'
// handles are not, and they never wait.
bool has_descriptor(const os_file* file) {
  return file->ops == &os_local_file_ops || file->ops == &os_stdin_file_ops || file->ops == &os_stdout_file_ops ||
         file->ops == &os_stderr_file_ops;
}

// A description of the pipe of fd that is ours alone, opened non-blocking
// for writing; -1 when the system offers none.
int own_nonblocking(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int nb = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (nb < 0) return -1;
  struct stat a, b;
  if (fstat(fd, &a) != 0 || fstat(nb, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    close(nb);
    return -1;
  }
  return nb;
}

// One write that does not wait: the bytes taken (maybe fewer than len), or
// -1 with errno (EAGAIN when the stream is full).
ssize_t write_some(const os_file_stream* s, os_file* file, const uint8_t* p, size_t len) {
  ssize_t n;
  do {
    if (s->nb_fd >= 0) {
      n = write(s->nb_fd, p, len);
    } else if (s->kind == OS_FILE_STREAM_SOCKET) {
      n = send(s->fd, p, len, MSG_DONTWAIT);
    } else if (s->kind == OS_FILE_STREAM_PIPE) {
      // A pipe that said it has room takes PIPE_BUF bytes without waiting.
      n = os_file_write(file, p, std::min<size_t>(len, PIPE_BUF));
    } else {
      n = os_file_write(file, p, len);
    }
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

bool os_file_stream_init(os_file_stream* s, os_file* file, bool writable) {
  *s = os_file_stream{-1, -1, 0};
  if (file == nullptr || !has_descriptor(file)) return false;
  const int fd = os_file_get_fd(file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode)) {
    s->kind = OS_FILE_STREAM_PIPE;
  } else if (S_ISSOCK(st.st_mode)) {
    s->kind = OS_FILE_STREAM_SOCKET;
  } else if (S_ISCHR(st.st_mode)) {
    s->kind = OS_FILE_STREAM_CHAR;
  } else {
    return false;
  }
  s->fd = fd;
  if (writable && s->kind == OS_FILE_STREAM_PIPE) s->nb_fd = own_nonblocking(fd);
  return true;
}

void os_file_stream_exit(os_file_stream* s) {
  if (s->nb_fd >= 0) close(s->nb_fd);
  *s = os_file_stream{-1, -1, 0};
}

int os_file_stream_wait(const os_file_stream* s, bool for_write, const volatile int32_t* abort) {
  pollfd p{s->fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    // A stream that is ready is served even after an abort: only a wait
    // gives up.
    const bool give_up = aborted(abort);
    const int rc = poll(&p, 1, give_up ? 0 : OS_FILE_STREAM_SLICE_MS);
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
    if (give_up) {
      errno = ECANCELED;
      return -1;
    }
  }
}

namespace {

// A FIFO with a name in the file system. The standard streams' names lead
// to anonymous pipes ("pipe:[...]" under /proc) that are already open: they
// never wait for a partner, and a reader of our own would steal their data.
bool is_named_fifo(const char* path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
  struct stat st;
  return real && stat(real.get(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A reader waits until a writer has come: data, or its end once it left. A
// FIFO opened without waiting reports nothing before its first writer.
int wait_for_writer(const char* path, const volatile int32_t* abort, int hold[2]) {
  hold[0] = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (hold[0] < 0) return -1;
  const os_file_stream s{hold[0], -1, OS_FILE_STREAM_PIPE};
  if (os_file_stream_wait(&s, false, abort) < 0) return -1;
  hold[1] = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return hold[1] < 0 ? -1 : 1;
}

// A writer waits until a reader is there: until then opening without
// waiting fails with ENXIO.
int wait_for_reader(const char* path, const volatile int32_t* abort, int hold[2]) {
  for (;;) {
    hold[1] = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (hold[1] >= 0) break;
    if (errno != ENXIO && errno != EINTR) return -1;
    if (aborted(abort)) {
      errno = ECANCELED;
      return -1;
    }
    poll(nullptr, 0, OS_FILE_STREAM_SLICE_MS);
  }
  hold[0] = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return hold[0] < 0 ? -1 : 1;
}

}  // namespace

int os_file_stream_wait_fifo(const char* path, bool for_write, const volatile int32_t* abort, int hold[2]) {
  hold[0] = hold[1] = -1;
  if (path == nullptr || !is_named_fifo(path)) return 0;
  const int rc = for_write ? wait_for_reader(path, abort, hold) : wait_for_writer(path, abort, hold);
  if (rc < 0) os_file_stream_fifo_release(hold);
  return rc;
}

void os_file_stream_fifo_release(int hold[2]) {
  const int eno = errno;
  for (int i = 0; i < 2; ++i) {
    if (hold[i] >= 0) close(hold[i]);
    hold[i] = -1;
  }
  errno = eno;
}

ssize_t os_file_stream_write(const os_file_stream* s, os_file* file, const void* buf, size_t len,
                             const volatile int32_t* abort) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    if (os_file_stream_wait(s, true, abort) < 0) return -1;
    const ssize_t n = write_some(s, file, p + done, len - done);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

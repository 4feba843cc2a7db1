// popen over two pipes, with the child's error output kept apart.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_proc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_cmdline.h"

namespace {

// Everything from 3 up, whatever its number; the descriptors we make carry
// O_CLOEXEC anyway, this also covers those opened elsewhere without it.
void close_from_3() {
#ifdef SYS_close_range
  // The close_range system call closes all descriptors from 3 up at once. If it is missing or
  // fails, each number is closed in turn up to the open-file limit, or 1024 when that limit is
  // unknown.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  const long max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); fd++) close(static_cast<int>(fd));
}

// The argument vector of a command line in one allocation (argv slots
// followed by the argument texts).
struct argv_block {
  void* mem = nullptr;
  char** argv = nullptr;
  ~argv_block() { os_free(mem); }
  bool build(const char* cmdline) {
    size_t count = 0, bytes = 0;
    // The first call, with null buffers, only measures count and bytes; a count under 2 is refused
    // before anything is allocated.
    if (str_cmdline_to_argv(cmdline, nullptr, nullptr, &count, &bytes) != 0 || count < 2) return false;
    mem = os_malloc(count * sizeof(char*) + bytes);
    if (!mem) return false;
    argv = static_cast<char**>(mem);
    // The texts are placed directly after the count pointer slots in the same block, so one
    // os_free in the destructor releases both.
    return str_cmdline_to_argv(cmdline, argv, reinterpret_cast<char*>(argv + count), &count, &bytes) == 0;
  }
};

os_perrno* popen_imp(const char* command, const char* mode, bool shell) {
  if (!command || !mode || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
    errno = EINVAL;
    return nullptr;
  }
  const bool reading = mode[0] == 'r';
  argv_block args;
  // The command is split in the parent, before the fork, so the child has nothing to allocate.
  if (!shell && !args.build(command)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* h = static_cast<os_perrno*>(os_zalloc(sizeof(os_perrno)));
  if (!h) return nullptr;
  h->cmd = os_strdup(command);
  int data[2], err[2];
  // Both pipes carry O_CLOEXEC, so only the copies made by dup2 in the child survive the exec.
  if (!h->cmd || pipe2(data, O_CLOEXEC) != 0) {
    os_free(h->cmd);
    os_free(h);
    return nullptr;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(data[0]);
    close(data[1]);
    os_free(h->cmd);
    os_free(h);
    return nullptr;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    // errno from fork is kept across the close calls so that the caller sees why the fork failed.
    for (int fd : {data[0], data[1], err[0], err[1]}) close(fd);
    os_free(h->cmd);
    os_free(h);
    errno = e;
    return nullptr;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (reading)
      dup2(data[1], STDOUT_FILENO);
    else
      dup2(data[0], STDIN_FILENO);
    // dup2 clears close-on-exec on the new standard descriptors, and the originals, all 3 or
    // higher, are then closed by close_from_3.
    dup2(err[1], STDERR_FILENO);
    close_from_3();
    if (shell)
      execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    else
      execvp(args.argv[0], args.argv);
    // Reached only when exec fails. The child's exit status is the low byte of errno, so a missing
    // program shows up in the decoded result as ENOENT.
    _exit(errno & 0xff);
  }
  // The parent closes the child's ends, so reading sees end of file once the child and its own
  // children close theirs.
  close(reading ? data[1] : data[0]);
  close(err[1]);
  h->pid = pid;
  h->fd = reading ? data[0] : data[1];
  h->fd_err = err[0];
  return h;
}

char* read_to_end(int fd) {
  // There is always room for one 4096-byte read plus the NUL. For example, after a first full
  // read, len is 4096, which leaves 0 free, so cap doubles to 8192 before the next read.
  size_t cap = 4096, len = 0;
  char* buf = static_cast<char*>(os_malloc(cap + 1));
  if (!buf) return nullptr;
  for (;;) {
    if (cap - len < 4096) {
      char* grown = static_cast<char*>(os_realloc(buf, cap * 2 + 1));
      if (!grown) {
        os_free(buf);
        return nullptr;
      }
      buf = grown;
      cap *= 2;
    }
    const ssize_t n = read(fd, buf + len, 4096);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or any error other than EINTR, ends the text with whatever was read so far.
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  buf[len] = '\0';
  return buf;
}

}  // namespace

os_perrno* os_popen(const char* command, const char* mode) { return popen_imp(command, mode, true); }
os_perrno* os_popen_argv(const char* command, const char* mode) { return popen_imp(command, mode, false); }

char* os_popen_read_out(os_perrno* handle) { return handle ? read_to_end(handle->fd) : nullptr; }
char* os_popen_read_err(os_perrno* handle) { return handle ? read_to_end(handle->fd_err) : nullptr; }

int os_perrno_get(os_perrno* handle) {
  if (!handle) return -1;
  // A child can be reaped only once, so the decoded result is kept and returned on later calls.
  if (handle->finished) return handle->result;
  int status = 0;
  const pid_t r = waitpid(handle->pid, &status, WNOHANG);
  if (r < 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "waitpid pid=%d error: ", static_cast<int>(handle->pid));
    return -1;
  }
  // A result of 0 means still running, which looks the same as a normal exit with 0; finished
  // tells the two apart.
  if (r == 0) return 0;
  handle->result = os_waitpid_status_2_eno(handle->pid, status, handle->cmd);
  handle->finished = 1;
  return handle->result;
}

int os_perrno_wait(os_perrno* handle, uint32_t ms) {
  if (!handle) return -1;
  if (handle->finished) return handle->result;
  // Each round is one poll plus a 1 ms sleep, so the real wait is at least ms and can be longer.
  for (uint32_t i = 0; i < ms; i++) {
    const int r = os_perrno_get(handle);
    if (r < 0) return -1;
    if (handle->finished) return handle->result;
    os_msleep(1);
  }
  // One last check after the final sleep, so a child that ends right at the limit is not reported
  // as a timeout.
  if (os_perrno_get(handle) >= 0 && handle->finished) return handle->result;
  LOG_ERR("waitpid pid=%d timeout_ms=%u...", static_cast<int>(handle->pid), ms);
  return -1;
}

int os_pclose(os_perrno* handle) {
  if (!handle) return 0;
  // The pipes are closed before waiting, so a child still writing to them gets a broken pipe
  // instead of filling them.
  if (handle->fd >= 0) close(handle->fd);
  if (handle->fd_err >= 0) close(handle->fd_err);
  os_perrno_wait(handle, 1000);
  os_free(handle->cmd);
  os_free(handle);
  return 0;
}

int os_waitpid_status_2_eno(pid_t pid, int status, const char* label) {
  const char* l = label ? label : "";
  // Same decoding as os_proc.cpp: the low 7 bits at zero mean a normal exit, and the code is in
  // bits 8 to 15. For example, 0x0100 gives 1.
  if ((status & 0x7f) == 0) return (status >> 8) & 0xff;
  const int low = status & 0xffff;
  if (low >= 1 && low <= 255) {
    LOG_ERR("[%s] pid=%d killed by the %d signal", l, static_cast<int>(pid), status & 0x7f);
    return status & 0x7f;
  }
  if ((status & 0xff) == 0x7f) {
    const int sig = (status >> 8) & 0xff;
    LOG_ERR("[%s] pid=%d stop by the %d signal", l, static_cast<int>(pid), sig);
    return sig;
  }
  LOG_ERR("[%s] pid=%d wait_ret status=0x%x", l, static_cast<int>(pid), static_cast<unsigned>(status));
  return -1;
}

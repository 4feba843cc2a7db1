// The command runner, system(), and detaching into the background.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_proc.h"
#include "libpal/pal_log.h"

namespace {

// Reads both pipes as data arrives: a child that fills one pipe while we
// would be waiting on the other can never stall the pair.
bool drain_both(int fd_out, int fd_err, std::string& out, std::string& err) {
  pollfd fds[2] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[4096];
  int open_count = 2;
  while (open_count > 0) {
    // No timeout: this waits until the child writes or closes. EINTR simply polls again.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; i++) {
      // Pipes already at their end have fd -1, which also makes poll ignore them.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // POLLHUP also sets revents, and the read that follows returns 0, which retires that pipe;
      // an error retires it too.
      if (n <= 0) {
        fds[i].fd = -1;
        open_count--;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  return true;
}

// Hands a text to the caller as an os_malloc'd copy.
void give(char** where, const std::string& text) {
  if (!where) return;
  *where = static_cast<char*>(os_malloc(text.size() + 1));
  if (*where) memcpy(*where, text.c_str(), text.size() + 1);
}

}  // namespace

os_perrno* os_system_sh(const char* command) { return os_popen(command, "r"); }
os_perrno* os_system_exec(const char* command) { return os_popen_argv(command, "r"); }

int os_popen_read_both(os_perrno* handle, char** out, char** err) {
  if (out) *out = nullptr;
  if (err) *err = nullptr;
  if (!handle) return -1;
  std::string o, e;
  bool ok = false;
  // std::string::append may throw bad_alloc; that is caught here, so nothing escapes this C-style
  // interface.
  try {
    ok = drain_both(handle->fd, handle->fd_err, o, e);
  } catch (...) {
    // Out of memory: what was read so far is handed over.
  }
  give(out, o);
  give(err, e);
  return ok ? 0 : -1;
}

int os_system_output(const char* command, int form, char** out, char** err) {
  if (out) *out = nullptr;
  if (err) *err = nullptr;
  // Any form other than OS_SYSTEM_EXEC, including unknown values, goes through the shell.
  os_perrno* h = form == OS_SYSTEM_EXEC ? os_system_exec(command) : os_system_sh(command);
  if (!h) return -1;
  // Both pipes are drained before waiting, because a child blocked on a full pipe would never
  // exit. The read result is not checked; rc comes from the wait.
  os_popen_read_both(h, out, err);
  const int rc = os_perrno_wait(h, 1000);
  os_pclose(h);
  return rc;
}

int os_system1(const char* command) {
  const int rc = system(command);
  if (rc == -1) LOG_ERRNO("system [%s] error: ", command ? command : "");
  return rc;
}

int os_system2(const char* command) {
  const int rc = os_system1(command);
  if (rc < 0) return rc;
  // pid 0 is used only in the log lines; the command text serves as the label.
  return os_waitpid_status_2_eno(0, rc, command);
}

int os_fork_stub() {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    static const char msg[] = "execl failed\n";
    (void)!write(STDOUT_FILENO, msg, sizeof msg - 1);
    _exit(1);
  }
  return 0;
}

int os_power_cmd(int kind) {
  static const char* const cmds[] = {"halt", "poweroff", "reboot"};
  // Any kind outside 0..2 does nothing and reports 0.
  if (kind < 0 || kind > 2) return 0;
  return system(cmds[kind]) == 0 ? 1 : 0;
}

// Closing every inherited descriptor as well, not only the standard ones.
static bool g_daemon_close_all = false;

int os_daemonize() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) LOG_ERRNO("can't get file limit\n");
  pid_t pid = fork();
  if (pid < 0) {
    LOG_ERRNO("can't fork\n");
    return -1;
  }
  // The original process exits and the first child calls setsid. The second fork leaves a process
  // that is not a session leader, so it cannot gain a controlling terminal; SIGHUP is ignored so
  // that the first child's exit cannot end it.
  if (pid != 0) exit(0);
  setsid();
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGHUP, &sa, nullptr) < 0) LOG_ERRNO("can't ignore SIGHUP\n");
  pid = fork();
  if (pid < 0) {
    LOG_ERRNO("can't fork\n");
    return -1;
  }
  if (pid != 0) exit(0);
  umask(0);
  long last = 3;
  // By default, only descriptors 0 to 2 are closed. In close-all mode, everything below the hard
  // limit is closed, or below 1024 when the limit is unlimited. If getrlimit failed, rl stays
  // zeroed and nothing is closed.
  if (g_daemon_close_all) last = rl.rlim_max == RLIM_INFINITY ? 1024 : static_cast<long>(rl.rlim_max);
  for (long fd = 0; fd < last; fd++) close(static_cast<int>(fd));
  // open takes the lowest free number, 0, and the two dup calls then fill 1 and 2, so all three
  // standard descriptors point at /dev/null.
  if (open("/dev/null", O_RDWR) != 0) LOG_DBG("open /dev/null fail\n");
  if (dup(0) != 1 || dup(0) != 2) LOG_DBG("dup(0)fail\n");
  return 0;
}

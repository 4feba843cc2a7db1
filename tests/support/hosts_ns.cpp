/*
 * Runs a callback in a forked child whose private mount namespace binds a temporary file over
 * /etc/hosts, and hands back the callback's string through a pipe. The parent reads until end of
 * file or a kHangMs deadline, kills the child on timeout, then reaps it and maps its exit status
 * to the result.
 */
#include "support/hosts_ns.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/test_util.h"

namespace {
constexpr int kNoNamespace = 77;

bool enter_namespace(const std::string& file) {
  // Making / recursively private first keeps the later bind mount from propagating back to the
  // host's namespace.
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

void write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t r = write(fd, text.data() + done, text.size() - done);
    if (r <= 0) return;
    done += static_cast<size_t>(r);
  }
}
}  // namespace

std::optional<std::string> with_hosts(const std::string& hosts, const std::function<std::string()>& fn) {
  temp_dir dir("zq_hosts");
  const std::string file = dir.path + "/hosts";
  std::ofstream(file) << hosts;
  int fds[2];
  if (pipe(fds) != 0) return "child failed";
  const pid_t pid = fork();
  if (pid < 0) return "child failed";
  if (pid == 0) {
    close(fds[0]);
    if (!enter_namespace(file)) _exit(kNoNamespace);
    write_all(fds[1], fn());
    _exit(0);
  }
  // Without closing this write end, read would never see end of file.
  close(fds[1]);
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // On timeout or poll error the child is killed, so waitpid sees a signal death and the result
    // is "child failed".
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char buf[512];
    const ssize_t r = read(fds[0], buf, sizeof buf);
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

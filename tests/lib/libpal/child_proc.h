// Runs a piece of a test in a forked child with its standard output and
// error captured, for the code paths that end the process or take signals.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "libpal/libpal.h"
#include "support/test_util.h"

// Small text helpers of the start-up, frame and crash tests.
inline std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// The processor name as python reports it.
inline std::string py_machine() { return chomp(run_python("import platform; print(platform.machine())")); }
// The test program's directory with its trailing '/', as python resolves it.
inline std::string py_exe_dir() {
  return chomp(run_python("import os; print(os.path.dirname(os.path.realpath('/proc/" +
                          std::to_string(getpid()) + "/exe')))")) +
         "/";
}

struct child_result {
  int status = -1;
  std::string out;
  std::string err;
  bool exited() const { return WIFEXITED(status); }
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Descriptor the child writes one byte to once it is ready for signals.
inline int g_child_ready_fd = -1;
inline void child_ready() {
  const char c = 'R';
  if (write(g_child_ready_fd, &c, 1) != 1) _exit(120);
}

// body runs in a child whose platform library is not started (a started
// library of the parent is dropped first); its result is the exit status.
// parent(pid), when given, runs once the child called child_ready().
inline child_result run_child(const std::function<int()>& body,
                              const std::function<void(pid_t)>& parent = {}) {
  child_result r;
  int out[2], err[2], ready[2];
  if (pipe(out) || pipe(err) || pipe(ready)) return r;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(ready[0]);
    g_child_ready_fd = ready[1];
    pl_exit();
    const int rc = body();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  close(out[1]);
  close(err[1]);
  close(ready[1]);
  if (parent) {
    char c = 0;
    if (read(ready[0], &c, 1) == 1) parent(pid);
  }
  close(ready[0]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* dst[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        dst[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  waitpid(pid, &r.status, 0);
  return r;
}

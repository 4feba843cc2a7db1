// Outside peers of the network tests (proxies, stand-in servers): started in
// a process group of their own on a free 127.0.0.1 port, waited for, and
// stopped (the whole group) when the test ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

// A port that was free a moment ago on 127.0.0.1.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// 1 when something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class peer_proc {
 public:
  // Runs argv with standard output and error into log_path; false when the
  // port does not open within about 10 s or the program ends first.
  bool start(const std::vector<std::string>& argv, int port, const std::string& log_path, bool probe = true) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      FILE* log = fopen(log_path.c_str(), "w");
      if (log) {
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    setpgid(pid_, pid_);
    if (!probe) return true;
    // A loaded machine may take seconds to start the peer.
    bool up = false, ended = false;
    wait_until([&] {
      up = port_open(port);
      ended = !up && waitpid(pid_, nullptr, WNOHANG) == pid_;
      return up || ended;
    });
    if (ended) pid_ = -1;
    return up;
  }
  ~peer_proc() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // helpers the peer forked
        pid_ = -1;
        return;
      }
      usleep(50 * 1000);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

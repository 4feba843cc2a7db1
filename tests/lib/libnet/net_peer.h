// A loopback TCP peer for the network tests, built on the plain system
// socket calls (not on the code under test). It listens on 127.0.0.1 on a
// free port and runs `serve` on one thread for each accepted connection,
// up to `max_conns` of them; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class net_peer {
 public:
  using serve_fn = std::function<void(int fd)>;

  explicit net_peer(serve_fn serve, int max_conns = 1, int backlog = 16) : serve_(std::move(serve)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(lfd_, backlog);
    socklen_t n = sizeof(a);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    if (serve_) thread_ = std::thread([this, max_conns] { run(max_conns); });
  }
  ~net_peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    close(lfd_);
  }
  int port() const { return port_; }
  int listen_fd() const { return lfd_; }
  std::string url(const char* proto = "tcp") const {
    return std::string(proto) + "://127.0.0.1:" + std::to_string(port_);
  }
  bool stopping() const { return stop_; }

  // Helpers for serve functions: exact reads and writes with a bound.
  static bool read_n(int fd, void* buf, size_t n, int ms = 10000) {
    auto* p = static_cast<char*>(buf);
    for (size_t done = 0; done < n;) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0) return false;
      const ssize_t r = recv(fd, p + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  static bool write_n(int fd, const void* buf, size_t n) {
    return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  // Waits, reading nothing, until the peer closes its end (or the bound
  // passes); true when it did.
  static bool wait_eof(int fd, int ms = 10000) {
    pollfd pf{fd, POLLRDHUP, 0};
    return poll(&pf, 1, ms) > 0;
  }

 private:
  void run(int max_conns) {
    // At most 600 polls of 100 ms: one minute.
    for (int i = 0, got = 0; i < 600 && got < max_conns && !stop_; ++i) {
      pollfd pf{lfd_, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++got;
      workers_.emplace_back([this, fd] {
        serve_(fd);
        close(fd);
      });
    }
  }

  serve_fn serve_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

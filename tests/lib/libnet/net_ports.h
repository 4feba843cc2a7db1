// Loopback ports that answer a connect in the two ways a peer can fail
// it: never (a full accept queue) and at once (nothing listening).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/libnet/net_peer.h"
#include "support/test_util.h"

// A listener whose accept queue is full: further connects get no answer.
struct silent_listener {
  net_peer peer{nullptr, 0, 0};
  int fillers[4] = {-1, -1, -1, -1};
  silent_listener() {
    // With backlog 0 the queue holds one finished connection; later SYNs are
    // dropped. Fill it with non-blocking connects.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(peer.port()));
    for (int& fd : fillers) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // Full once a filler is connected: the listener has queued it, or it
    // had no room left for it.
    EXPECT_TRUE(wait_until([this] {
      pollfd pf[4];
      for (int i = 0; i < 4; ++i) pf[i] = pollfd{fillers[i], POLLOUT, 0};
      return poll(pf, 4, 0) > 0;
    }));
  }
  ~silent_listener() {
    for (int fd : fillers) close(fd);
  }
};

// A port that is bound but not listening: connects are refused. On ::1
// with the port of a peer on 127.0.0.1 it makes sure that a name's IPv6
// address refuses, whatever else runs on the machine.
struct closed_port {
  int fd = -1;
  int port = 0;
  bool bound = false;
  explicit closed_port(int family = AF_INET, int want = 0)
      : fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage ss{};
    socklen_t n = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(want));
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(want));
    }
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    bound = bind(fd, sa, n) == 0 && getsockname(fd, sa, &n) == 0;
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~closed_port() { close(fd); }
  closed_port(const closed_port&) = delete;
  closed_port& operator=(const closed_port&) = delete;
};

// A pseudo-terminal for tests: the master end and the terminal's path.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

struct pty_pair {
  int master = -1;
  std::string slave;
  pty_pair() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ptsname(master);
  }
  ~pty_pair() {
    if (master >= 0) close(master);
  }
  bool ok() const { return master >= 0 && !slave.empty(); }
  // What arrived at the master so far (waits up to 1 s for the first byte).
  std::string drain() const {
    std::string out;
    char buf[256];
    for (int i = 0; i < 100; i++) {
      fd_set in;
      FD_ZERO(&in);
      FD_SET(master, &in);
      timeval tv{0, out.empty() ? 1000000 : 50000};
      if (select(master + 1, &in, nullptr, nullptr, &tv) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Exact-length reads and writes on a connection's socket with a time-out
// counted from the start of the call, a stop flag and an abort record. Each
// wait is one short slice, so a stop request is noticed quickly.
#define LOG_TAG "net"
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "libnet/libnet.h"
#include "libnet/net_priv.h"
#include "libpal/env/os_time.h"

namespace {
constexpr int kReadSliceMs = 300;
constexpr int kWriteSliceMs = 500;

void set_cancelled(net_conn* nc) {
  errno = ECANCELED;
  ERRP_SET(&nc->err, VERR_OP_CANCELLED, nullptr);
}

int slice(const net_conn* nc, int cap) { return nc->timeout > 0 && nc->timeout < cap ? nc->timeout : cap; }

// Upper bound on the passes of a loop: each pass either moves bytes or
// waits one slice, and the time-out ends the waiting.
uint64_t max_passes(const net_conn* nc, size_t len) {
  return static_cast<uint64_t>(len) + static_cast<uint64_t>(nc->timeout > 0 ? nc->timeout : 0) + 64;
}

template <typename Move>
long sock_loop(net_conn* nc, size_t len, bool reading, Move move) {
  const uint64_t start = os_time_ms();
  if (nc->closed) {
    ERRP_SET(&nc->err, VERR_NET_RESET, nullptr);
    return -1;
  }
  auto sock = static_cast<os_socket>(nc->object);
  if (!sock) {
    ERRP_SET(&nc->err, VERR_INVALID_PARAMETER, "not connected");
    return -1;
  }
  const int event = reading ? OS_SOCKET_EV_READ : OS_SOCKET_EV_WRITE;
  const int cap = reading ? kReadSliceMs : kWriteSliceMs;
  size_t done = 0;
  const uint64_t passes = max_passes(nc, len);
  for (uint64_t pass = 0; done < len && pass < passes; ++pass) {
    const long r = move(sock, done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0) {
      const int eno = errno;
      char text[4096];
      snprintf(text, sizeof(text), "%s", os_strerror_of(eno));
      NET_ERRP_ERRNO(&nc->err, eno);
      if (reading)
        LOG_VERB("socket_recv error [%d] [%s]\n", eno, text);
      else
        LOG_VERB("socket_send error [%d] [%s]\n", eno, text);
      return -1;
    }
    // Nothing moved. The receive clears errno first, so errno 0 here is the
    // peer's end of stream, told apart from "nothing yet" without a wait.
    if (errno == 0) {
      nc->closed = 1;
      return static_cast<long>(done);
    }
    if (nc->stop.load() || (reading && net_abort_asked(nc->abort, nc->timeout))) {
      set_cancelled(nc);
      return -1;
    }
    // The last slice ends with the time-out, not after it.
    const uint64_t spent = os_time_ms() - start;
    const uint64_t limit = static_cast<uint64_t>(nc->timeout > 0 ? nc->timeout : 0);
    const uint64_t left = spent < limit ? limit - spent : 1;
    const int w = os_socket_wait(sock, event, static_cast<int>(std::min<uint64_t>(left, slice(nc, cap))));
    if (w < 0) {
      const int eno = errno;
      NET_ERRP_ERRNO(&nc->err, eno);
      LOG_VERB("socket_wait error [%d] [%s]\n", eno, os_strerror_of(eno));
      return reading ? static_cast<long>(done) : -1;
    }
    if (os_time_ms() - start >= static_cast<uint64_t>(nc->timeout > 0 ? nc->timeout : 0)) {
      ERRP_SET(&nc->err, VERR_TIMEOUT, "Timeout.");
      return static_cast<long>(done);
    }
  }
  if (done < len) ERRP_SET(&nc->err, VERR_TIMEOUT, "Timeout.");
  return static_cast<long>(done);
}
}  // namespace

long net_sock_read(net_conn* nc, void* buf, size_t len) {
  CHK_ASSERT(nc && (buf || !len), -1);
  if (nc->type == NET_STD_TYPE) return static_cast<long>(fread(buf, 1, len, stdin));
  auto* p = static_cast<uint8_t*>(buf);
  return sock_loop(nc, len, true, [&](os_socket s, size_t done) { return os_socket_recv(s, p + done, len - done); });
}

long net_sock_write(net_conn* nc, const void* buf, size_t len) {
  CHK_ASSERT(nc && (buf || !len), -1);
  if (nc->type == NET_STD_TYPE) {
    const size_t n = fwrite(buf, 1, len, stdout);
    fflush(stdout);
    return static_cast<long>(n);
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  return sock_loop(nc, len, false, [&](os_socket s, size_t done) { return os_socket_send(s, p + done, len - done); });
}

// TCP and UDP client sockets. The connect polls in short slices so that a
// time-out or an abort request is noticed quickly; a TCP connect tries the
// host's addresses in turn within the one time-out.
#define LOG_TAG "net"
#include <cerrno>
#include <cstring>

#include "libnet/libnet.h"
#include "libnet/net_priv.h"
#include "libpal/env/os_time.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_addrinfo.h"
#include "libpal/os/os_connect_each.h"

namespace {
constexpr int kConnectSliceMs = 200;

// The host's addresses, in the resolver's order, with the port: their
// count, or 0 with the error set.
int resolve(const char* host, uint16_t port, os_ipaddr* addrs, int max, errp_rec* errp) {
  const int n = host && *host ? os_addrinfo_list(host, nullptr, OS_AF_NONE, 1, addrs, max) : 0;
  if (n <= 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host ? host : "");
    return 0;
  }
  for (int i = 0; i < n; ++i) os_ipaddr_port_set(&addrs[i], port);
  return n;
}

os_socket sock_tcp_init(const os_ipaddr* addr, const net_conn_param* param, errp_rec* errp) {
  os_socket sock = os_socket_init(OS_SOCKET_STREAM | OS_SOCKET_TCP, os_ipaddr_family(addr));
  if (!sock) {
    const int eno = errno;
    PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_init failed: ");
    NET_ERRP_ERRNO(errp, eno);
    return nullptr;
  }
  if (param->buff_size) {
    if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, static_cast<uintptr_t>(param->buff_size)))
      LOG_WARN("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", param->buff_size);
    if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, static_cast<uintptr_t>(param->buff_size)))
      LOG_WARN("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", param->buff_size);
  }
  if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1)) LOG_WARN("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
  return sock;
}

// The connect of one address within limit_ms: an os_connect_step, STOP
// when the time ran out or the connect was aborted.
int sock_connect_imp(os_socket sock, const os_ipaddr* addr, const net_conn_param* param, int limit_ms,
                     errp_rec* errp) {
  const uint64_t start = os_time_ms();
  char text[128];
  os_ipaddr_cstr(addr, text, sizeof(text));
  // Each pass of the loop is at most one wait slice, and the time-out ends
  // it; the bound is only a guard against a clock that stands still.
  const uint64_t limit = static_cast<uint64_t>(limit_ms > 0 ? limit_ms : 0);
  const uint64_t max_passes = limit + 16;
  for (uint64_t pass = 0; pass < max_passes; ++pass) {
    const int r = os_socket_connect(sock, addr);
    if (r > 0) return OS_CONNECT_DONE;
    if (r < 0) {
      const int eno = errno;
      PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_connect %s error: ", text);
      NET_ERRP_ERRNO(errp, eno);
      return OS_CONNECT_NEXT;
    }
    for (;;) {
      if (os_time_ms() - start >= limit) {
        ERRP_SET(errp, VERR_TIMEOUT, "connection timeout");
        return OS_CONNECT_STOP;
      }
      if (net_abort_asked(param->abort, param->connect_timeout)) {
        ERRP_SET(errp, VERR_CANCELLED, "connection aborted");
        return OS_CONNECT_STOP;
      }
      // The last slice ends with the time-out, not after it.
      const uint64_t left = limit - (os_time_ms() - start);
      const int w = os_socket_wait(sock, OS_SOCKET_EV_WRITE, static_cast<int>(left < kConnectSliceMs ? left : kConnectSliceMs));
      if (w > 0) break;
      if (w < 0) {
        const int eno = errno;
        if (os_verr_get(eno) == VERR_CONN_REFUSED) {
          ERRP_SET(errp, VERR_CONN_REFUSED, "connection refused");
        } else {
          PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_wait %s error: ", text);
          NET_ERRP_ERRNO(errp, eno);
        }
        return OS_CONNECT_NEXT;
      }
      if (++pass >= max_passes) break;
    }
  }
  ERRP_SET(errp, VERR_TIMEOUT, "connection timeout");
  return OS_CONNECT_STOP;
}

// One plain connect. The socket is made blocking for the call so that a
// success really is a finished connection, not one still in progress.
int sock_connect_block(os_socket sock, const os_ipaddr* addr, errp_rec* errp) {
  os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_BLOCK, 1);
  int r = os_socket_connect(sock, addr);
  const int eno = errno;
  os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_BLOCK, 0);
  if (r == 0) {
    // Interrupted by a signal: the connect goes on; wait for its outcome.
    r = os_socket_wait(sock, OS_SOCKET_EV_WRITE, -1) > 0 ? os_socket_connect(sock, addr) : -1;
    if (r < 0) {
      NET_ERRP_ERRNO(errp, errno);
      return -1;
    }
    return r > 0 ? 0 : -1;
  }
  if (r < 0) {
    NET_ERRP_ERRNO(errp, eno);
    return -1;
  }
  return 0;
}

struct tcp_attempt {
  const net_conn_param* param;
  errp_rec* errp;
  os_socket sock;
};

// One address of the host: a refusal or an unreachable address leaves the
// next one to try; the time-out or an abort ends the whole connect.
int try_address(const os_ipaddr* addr, int left_ms, void* user) {
  auto* t = static_cast<tcp_attempt*>(user);
  os_socket sock = sock_tcp_init(addr, t->param, t->errp);
  if (!sock) return OS_CONNECT_NEXT;
  const int step = t->param->block
                       ? (sock_connect_block(sock, addr, t->errp) == 0 ? OS_CONNECT_DONE : OS_CONNECT_NEXT)
                       : sock_connect_imp(sock, addr, t->param, left_ms, t->errp);
  if (step == OS_CONNECT_DONE)
    t->sock = sock;
  else
    os_socket_exit(&sock);
  return step;
}
}  // namespace

bool net_abort_asked(const net_abort* ab, int timeout_ms) {
  if (!ab) return false;
  if (ab->abort.load()) return true;
  return ab->cb && ab->cb(ab->user, timeout_ms) != 0;
}

os_socket sock_tcp_connect(const char* host, uint16_t port, net_conn_param* param, errp_rec* errp) {
  CHK_ASSERT(param, nullptr);
  if (param->proxy.proto != PROXY_NONE) return proxy_tcp_connect(host, port, param, errp);
  os_ipaddr addrs[OS_ADDRINFO_MAXN];
  const int n = resolve(host, port, addrs, OS_ADDRINFO_MAXN, errp);
  if (!n) return nullptr;
  tcp_attempt t{param, errp, nullptr};
  // A blocking connect has no time-out of its own.
  const int timeout = param->block ? -1 : param->connect_timeout > 0 ? param->connect_timeout : 0;
  os_connect_each(addrs, n, timeout, try_address, &t);
  return t.sock;
}

os_socket sock_udp_open(const char* host, uint16_t port, errp_rec* errp) {
  // A datagram socket "connects" to any address without a word from the
  // peer, so there is nothing to try the next address on: the first stays.
  os_ipaddr addr;
  if (!resolve(host, port, &addr, 1, errp)) return nullptr;
  os_socket sock = os_socket_init(OS_SOCKET_DGRAM | OS_SOCKET_UDP, os_ipaddr_family(&addr));
  if (!sock) {
    NET_ERRP_ERRNO(errp, errno);
    return nullptr;
  }
  if (os_socket_connect(sock, &addr) < 0) {
    NET_ERRP_ERRNO(errp, errno);
    os_socket_exit(&sock);
    return nullptr;
  }
  return sock;
}

int sock_close(os_socket sock) {
  if (!sock) return 0;
  os_socket_kill(sock, 2);
  os_socket_exit(&sock);
  return 0;
}

int sock_kill(os_socket sock, int how) { return os_socket_kill(sock, how) ? 0 : -1; }
long sock_send(os_socket sock, const void* buf, size_t len) { return os_socket_send(sock, buf, len); }
long sock_recv(os_socket sock, void* buf, size_t len) { return os_socket_recv(sock, buf, len); }
long sock_usend(os_socket sock, const os_ipaddr* to, const void* buf, size_t len) {
  return os_socket_usend(sock, to, buf, len);
}
long sock_urecv(os_socket sock, os_ipaddr* from, void* buf, size_t len) {
  return os_socket_urecv(sock, from, buf, len);
}

// The connection kinds: one method table per kind, so that reading,
// writing and closing never ask which kind a connection is.
#define LOG_TAG "net"
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "libnet/libnet.h"
#include "libnet/net_priv.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_proc_pipe.h"
#include "libpal/os/os_serial.h"

namespace {
// A close-notify to a peer that stopped reading is given this long, not
// the connection's whole time-out.
constexpr int kCloseNotifyMs = 500;
// Pipe reads wait in slices like the socket loops, so a stop request is
// noticed quickly.
constexpr int kPipeSliceMs = 300;

// ---- TCP and socket kinds (TLS when a session is attached) ----

long tcp_read(net_conn* nc, void* buf, size_t len) {
  return nc->ssl ? net_ssl_read_proc(nc, buf, len) : net_sock_read(nc, buf, len);
}

long tcp_write(net_conn* nc, const void* buf, size_t len) {
  return nc->ssl ? net_ssl_write_proc(nc, const_cast<void*>(buf), len) : net_sock_write(nc, buf, len);
}

int tcp_close(net_conn* nc) {
  if (nc->ssl) {
    // Only the provider makes sessions, so it is there to free them.
    const net_tls_ops* tls = net_get_tls_ops();
    OS_ASSERT(tls != nullptr);
    const int32_t timeout = nc->timeout;
    nc->timeout = timeout > 0 ? std::min(timeout, kCloseNotifyMs) : kCloseNotifyMs;
    tls->session_free(nc->ssl);
    nc->timeout = timeout;
  }
  nc->ssl = nullptr;
  if (nc->object) sock_close(static_cast<os_socket>(nc->object));
  nc->object = nullptr;
  return 0;
}

// ---- Standard streams ----

long std_read(net_conn*, void* buf, size_t len) { return static_cast<long>(fread(buf, 1, len, stdin)); }

long std_write(net_conn*, const void* buf, size_t len) {
  const size_t n = fwrite(buf, 1, len, stdout);
  fflush(stdout);
  return n == len ? static_cast<long>(len) : -1;
}

int close_nothing(net_conn*) { return 0; }

// ---- Named pipes ----

// Waits until fd is readable within the connection's time-out, in slices;
// 1 readable, 0 time-out, -1 cancelled.
int pipe_wait(net_conn* nc, int fd) {
  const uint64_t start = os_time_ms();
  const uint64_t limit = static_cast<uint64_t>(nc->timeout > 0 ? nc->timeout : 0);
  for (;;) {
    if (nc->stop.load()) {
      ERRP_SET(&nc->err, VERR_OP_CANCELLED, nullptr);
      return -1;
    }
    const uint64_t spent = os_time_ms() - start;
    if (spent >= limit) {
      ERRP_SET(&nc->err, VERR_TIMEOUT, "Timeout.");
      return 0;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(limit - spent, kPipeSliceMs)));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return 1;  // the read reports it
  }
}

long npipe_read(net_conn* nc, void* buf, size_t len) {
  if (nc->type == NET_PIPE_SRV_TYPE) {
    auto* srv = static_cast<os_name_pipe_srv*>(nc->object);
    if (os_name_pipe_srv_check(srv) != 0) return -1;
    const int w = pipe_wait(nc, srv->rfd);
    if (w <= 0) return w;
    const ssize_t n = os_name_pipe_srv_read(srv, buf, len);
    if (n < 0) {
      PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "os_name_pipe_srv_read error: ");
      return 0;
    }
    return static_cast<long>(n);
  }
  auto* cli = static_cast<os_name_pipe_cli*>(nc->object);
  const int w = pipe_wait(nc, cli->rfd);
  if (w <= 0) return w;
  return static_cast<long>(os_name_pipe_cli_read(cli, buf, len));
}

// Pipe descriptors block, so a write ends only when all is written or the
// reader is gone (SIGPIPE is ignored: the write fails with EPIPE).
template <typename Pipe, typename Write>
long pipe_write_all(Pipe* pipe, const void* buf, size_t len, Write write) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  for (int guard = 0; done < len && guard < (1 << 20); ++guard) {
    const ssize_t n = write(pipe, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? static_cast<long>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long npipe_write(net_conn* nc, const void* buf, size_t len) {
  if (nc->type == NET_PIPE_SRV_TYPE)
    return pipe_write_all(static_cast<os_name_pipe_srv*>(nc->object), buf, len, os_name_pipe_srv_write);
  return pipe_write_all(static_cast<os_name_pipe_cli*>(nc->object), buf, len, os_name_pipe_cli_write);
}

// ---- Descriptor ----

int fd_of(const net_conn* nc) { return os_socket_fd(static_cast<os_socket>(nc->object)); }

long fd_read(net_conn* nc, void* buf, size_t len) {
  return static_cast<long>(os_serial_read(fd_of(nc), buf, len, nc->timeout));
}

long fd_write(net_conn* nc, const void* buf, size_t len) {
  return static_cast<long>(os_serial_write(fd_of(nc), buf, len));
}

int fd_close(net_conn*) { return -1; }

// ---- Memory loopback ----

int mem_close(net_conn* nc) {
  net_mem_free(nc->object);
  nc->object = nullptr;
  return 0;
}

const net_conn_ops kOps[] = {
    /* NET_TCP_TYPE */ {tcp_read, tcp_write, tcp_close},
    /* NET_SOCK_TYPE */ {tcp_read, tcp_write, tcp_close},
    /* NET_STD_TYPE */ {std_read, std_write, close_nothing},
    /* NET_PIPE_SRV_TYPE */ {npipe_read, npipe_write, close_nothing},
    /* NET_PIPE_CLI_TYPE */ {npipe_read, npipe_write, close_nothing},
    /* NET_FD_TYPE */ {fd_read, fd_write, fd_close},
    /* NET_MEM_TYPE */ {net_mem_read, net_mem_write, mem_close},
};
}  // namespace

const net_conn_ops* net_conn_ops_of(int32_t type) {
  return type >= 0 && static_cast<size_t>(type) < std::size(kOps) ? &kOps[type] : nullptr;
}

/*
 * Wraps POSIX sockets behind os_socket handles that hold the descriptor plus one, so descriptor 0
 * still gets a non-null handle and null means no socket. Sockets created, paired or accepted here
 * are close-on-exec and set non-blocking. Receive and send therefore return 0 for "nothing now",
 * and errno, cleared on entry, tells that apart from end of stream. The *_all helpers loop on
 * those calls and on os_socket_wait until every byte has moved. Addresses travel through
 * os_sockaddr_load and os_sockaddr_save in stack buffers of OS_SOCKADDR_MAXN bytes.
 */
#include "libpal/os/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/network/ipaddr.h"
#include "libpal/os/os_assert.h"

// The handle is the descriptor plus one held as a pointer value: descriptor 0 becomes handle 1 and
// back to 0, and a null handle gives 0 - 1 = -1.
int os_socket_fd(os_socket sock) { return static_cast<int>(reinterpret_cast<uintptr_t>(sock)) - 1; }
os_socket os_socket_from_fd(int fd) {
  return fd < 0 ? nullptr : reinterpret_cast<os_socket>(static_cast<uintptr_t>(fd) + 1);
}

namespace {
// Writes the flags only when O_NONBLOCK actually has to change; returns 0, or -1 when fcntl fails.
int set_nonblock(int fd, bool nonblock) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int want = nonblock ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return want == flags ? 0 : fcntl(fd, F_SETFL, want);
}

// Raw sockets carry only ICMP, picked by family (ICMPv6 for IPv6). Stream and datagram sockets
// take TCP or UDP from the low byte. Any other protocol gives -1, which makes os_socket_init fail.
int os_socket_proto(int kind, int proto, int family) {
  if (kind == SOCK_RAW) {
    OS_ASSERT(proto == OS_SOCKET_ICMP);
    OS_ASSERT(family == OS_AF_IPV4 || family == OS_AF_IPV6);
    return family == OS_AF_IPV6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  }
  if (proto == OS_SOCKET_TCP) return IPPROTO_TCP;
  if (proto == OS_SOCKET_UDP) return IPPROTO_UDP;
  return -1;
}

// Only the 0xFF00 byte picks the kind, e.g. 0x201 gives OS_SOCKET_DGRAM and so SOCK_DGRAM; any
// other value gives -1.
int sys_kind(uint32_t type) {
  switch (type & 0xFF00) {
    case OS_SOCKET_STREAM:
      return SOCK_STREAM;
    case OS_SOCKET_DGRAM:
      return SOCK_DGRAM;
    case OS_SOCKET_RAW:
      return SOCK_RAW;
    default:
      return -1;
  }
}

// Returns 1 or 0 so that os_socket_ctrl can hand the result straight back; errno is left as
// setsockopt set it.
int setopt_int(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 1 : 0;
}

int getopt_int(int fd, int level, int name, int* out) {
  socklen_t n = sizeof(*out);
  return getsockopt(fd, level, name, out, &n) == 0 ? 1 : 0;
}

// EINTR counts as "try again" as well, so an interrupted call reads as nothing moved rather than
// as an error.
bool again() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// A count passes through, a try-again errno becomes 0 and any other failure -1; errno is not
// touched, so callers can still tell which case a 0 was.
long io_result(ssize_t r) {
  if (r >= 0) return static_cast<long>(r);
  return again() ? 0 : -1;
}
}  // namespace

os_socket os_socket_init(uint32_t type, int family) {
  CHK_ASSERT(type, nullptr);
  const int t = sys_kind(type);
  // Any family other than IPv6 or unix opens as AF_INET.
  const int af = family == OS_AF_IPV6 ? AF_INET6 : family == OS_AF_UNIX ? AF_UNIX : AF_INET;
  int p = 0;
  // Unix sockets pass protocol 0; e.g. type 0x101 with IPv4 gives SOCK_STREAM with IPPROTO_TCP.
  if (af != AF_UNIX && t >= 0) p = os_socket_proto(t, static_cast<int>(type & 0xFF), family);
  CHK_ASSERT(t >= 0 && p >= 0, nullptr);
  const int fd = socket(af, t | SOCK_CLOEXEC, p);
  CHK_ASSERT(fd >= 0, nullptr);
  set_nonblock(fd, true);
  return os_socket_from_fd(fd);
}

int os_socket_pair(uint32_t kind, os_socket socks[2]) {
  CHK_ASSERT(socks, -1);
  const int t = sys_kind(kind);
  if (t < 0) return -1;
  int fds[2];
  // Pairs are always in the unix family, so only kinds that family supports succeed.
  if (socketpair(AF_UNIX, t | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  set_nonblock(fds[0], true);
  set_nonblock(fds[1], true);
  socks[0] = os_socket_from_fd(fds[0]);
  socks[1] = os_socket_from_fd(fds[1]);
  return 0;
}

int os_socket_ctrl(os_socket sock, uint32_t code, uintptr_t value) {
  CHK_ASSERT(sock, 0);
  const int fd = os_socket_fd(sock);
  // value is read both as an int for the set codes and as a pointer for the get codes; each case
  // uses only the form that matches it.
  const int ival = static_cast<int>(value);
  int* out = reinterpret_cast<int*>(value);
  switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK:
      // A non-zero value asks for blocking mode and 0 for non-blocking; this code reports 1
      // whatever fcntl did.
      set_nonblock(fd, value == 0);
      return 1;
    case OS_SOCKET_CTRL_GET_BLOCK: {
      auto* pis_block = out;
      CHK_ASSERT(pis_block, 1);
      const int flags = fcntl(fd, F_GETFL);
      *pis_block = (flags >= 0 && !(flags & O_NONBLOCK)) ? 1 : 0;
      return 1;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
      return setopt_int(fd, SOL_SOCKET, SO_RCVBUF, ival);
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE: {
      auto* pbuff_size = out;
      CHK_ASSERT(pbuff_size, 0);
      return getopt_int(fd, SOL_SOCKET, SO_RCVBUF, pbuff_size);
    }
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
      return setopt_int(fd, SOL_SOCKET, SO_SNDBUF, ival);
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
      auto* pbuff_size = out;
      CHK_ASSERT(pbuff_size, 0);
      return getopt_int(fd, SOL_SOCKET, SO_SNDBUF, pbuff_size);
    }
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
      return setopt_int(fd, IPPROTO_TCP, TCP_NODELAY, ival ? 1 : 0);
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
      auto* penable = out;
      CHK_ASSERT(penable, 0);
      return getopt_int(fd, IPPROTO_TCP, TCP_NODELAY, penable);
    }
    case OS_SOCKET_CTRL_SET_KEEPINTVL:
      return setopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, ival);
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
      return setopt_int(fd, SOL_SOCKET, SO_KEEPALIVE, ival ? 1 : 0);
    case 10:
      return 0;
    case OS_SOCKET_CTRL_SET_KEEPIDLE:
      return setopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, ival);
    case OS_SOCKET_CTRL_SET_KEEPCNT:
      return setopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT, ival);
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
      const char* group = reinterpret_cast<const char*>(value);
      ip_mreq mreq{};
      if (!group || inet_pton(AF_INET, group, &mreq.imr_multiaddr) != 1) return 0;
      mreq.imr_interface.s_addr = htonl(INADDR_ANY);
      return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 ? 1 : 0;
    }
    default:
      LOG_ERR("unknown socket ctrl: %lu\n", static_cast<unsigned long>(code));
      return 0;
  }
}

int os_socket_connect(os_socket sock, const os_ipaddr* addr) {
  CHK_ASSERT(sock && addr, -1);
  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN];
  const int n = os_sockaddr_load(sa, addr);
  if (n <= 0) {
    errno = EINVAL;
    return -1;
  }
  // With a non-blocking socket, EINPROGRESS or EALREADY returns 0 and the caller waits for
  // writability and calls again; once the connect has finished, the repeat call gets EISCONN and
  // so returns 1.
  if (connect(os_socket_fd(sock), reinterpret_cast<sockaddr*>(sa), static_cast<socklen_t>(n)) == 0) return 1;
  if (errno == EISCONN) return 1;
  if (errno == EINPROGRESS || errno == EALREADY || again()) return 0;
  return -1;
}

// The two options are set independently; a failure of either is only logged at debug level and not
// returned.
void os_socket_reuse_addr_port(os_socket sock, int flag) {
  CHK_ASSERT(sock);
  const int fd = os_socket_fd(sock);
  const int on = flag ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "reuseaddr: error: ");
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "reuseport: error: ");
}

int os_socket_bind(os_socket sock, const os_ipaddr* addr) {
  CHK_ASSERT(sock && addr, 0);
  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN];
  const int n = os_sockaddr_load(sa, addr);
  if (n <= 0) return 0;
  const int fd = os_socket_fd(sock);
  // An IPv6 socket is made v6-only so it does not also receive IPv4-mapped traffic; if that fails
  // it is logged and the bind still goes ahead.
  if (os_ipaddr_family(addr) == OS_AF_IPV6 && !setopt_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
    PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "set only ipv6 error: ");
  return bind(fd, reinterpret_cast<sockaddr*>(sa), static_cast<socklen_t>(n)) == 0 ? 1 : 0;
}

int os_socket_listen(os_socket sock, int backlog) {
  CHK_ASSERT(sock, 0);
  return listen(os_socket_fd(sock), backlog) == 0 ? 1 : 0;
}

os_socket os_socket_accept(os_socket sock, os_ipaddr* addr) {
  CHK_ASSERT(sock, nullptr);
  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN] = {};
  socklen_t n = sizeof(sa);
  // accept4 makes the new descriptor close-on-exec and non-blocking in the same call, so it is
  // never inherited in blocking mode.
  const int fd = accept4(os_socket_fd(sock), reinterpret_cast<sockaddr*>(sa), &n, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return nullptr;
  if (fd == 0) {
    // Descriptor 0 is nobody's socket in this process; refuse it so that a
    // handle never aliases standard input.
    close(fd);
    return nullptr;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (addr) os_sockaddr_save(addr, sa);
  return os_socket_from_fd(fd);
}

namespace {
// Shared by os_socket_local and os_socket_peer; 0 when the system call fails or os_sockaddr_save
// does not know the family.
int name_of(os_socket sock, os_ipaddr* addr, bool peer) {
  CHK_ASSERT(sock && addr, 0);
  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN] = {};
  socklen_t n = sizeof(sa);
  auto* p = reinterpret_cast<sockaddr*>(sa);
  const int r = peer ? getpeername(os_socket_fd(sock), p, &n) : getsockname(os_socket_fd(sock), p, &n);
  if (r != 0) return 0;
  return os_sockaddr_save(addr, sa) > 0 ? 1 : 0;
}
}  // namespace

int os_socket_local(os_socket sock, os_ipaddr* addr) { return name_of(sock, addr, false); }
int os_socket_peer(os_socket sock, os_ipaddr* addr) { return name_of(sock, addr, true); }

int os_socket_kill(os_socket sock, int how) {
  CHK_ASSERT(sock, 0);
  // 0 and 1 map to a one-way shutdown; any other value, e.g. 2 or -1, shuts both directions.
  const int sys = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  if (shutdown(os_socket_fd(sock), sys) == 0) return 1;
  // errno is captured before the log call, so the number printed is the one shutdown left.
  const int eno = errno;
  PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "kill: %p failed, eno: %d error: ", static_cast<void*>(sock), eno);
  return 0;
}

void os_socket_exit(os_socket* sock) {
  CHK_ASSERT(sock && *sock);
  if (close(os_socket_fd(*sock)) != 0)
    LOG_ERR("close: %p failed, errno: %d\n", static_cast<void*>(*sock), errno);
  *sock = nullptr;
}

long os_socket_recv(os_socket sock, void* buf, size_t len) {
  CHK_ASSERT(sock && (buf || !len), -1);
  // errno is cleared so a 0 result tells its cause: recv returning 0 at end of stream leaves errno
  // 0, while a would-block leaves EAGAIN, EWOULDBLOCK or EINTR.
  errno = 0;
  // A zero length returns 0 without a system call.
  if (!len) return 0;
  return io_result(recv(os_socket_fd(sock), buf, len, 0));
}

long os_socket_send(os_socket sock, const void* buf, size_t len) {
  CHK_ASSERT(sock && (buf || !len), -1);
  errno = 0;
  if (!len) return 0;
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE (-1) instead of raising SIGPIPE.
  return io_result(send(os_socket_fd(sock), buf, len, MSG_NOSIGNAL));
}

long os_socket_recvv(os_socket sock, const struct iovec* iov, int count) {
  return os_socket_urecvv(sock, nullptr, iov, count);
}

long os_socket_sendv(os_socket sock, const struct iovec* iov, int count) {
  CHK_ASSERT(sock && iov && count >= 0, -1);
  errno = 0;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  return io_result(sendmsg(os_socket_fd(sock), &msg, MSG_NOSIGNAL));
}

long os_socket_urecv(os_socket sock, os_ipaddr* from, void* buf, size_t len) {
  iovec iov{buf, len};
  return os_socket_urecvv(sock, from, &iov, 1);
}

long os_socket_usend(os_socket sock, const os_ipaddr* to, const void* buf, size_t len) {
  iovec iov{const_cast<void*>(buf), len};
  return os_socket_usendv(sock, to, &iov, 1);
}

long os_socket_urecvv(os_socket sock, os_ipaddr* from, const struct iovec* iov, int count) {
  CHK_ASSERT(sock && iov && count >= 0, -1);
  errno = 0;
  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN] = {};
  msghdr msg{};
  // The system fills the source address only when the caller asked for it; otherwise no name
  // buffer is passed.
  msg.msg_name = from ? sa : nullptr;
  msg.msg_namelen = from ? sizeof(sa) : 0;
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  const long r = io_result(recvmsg(os_socket_fd(sock), &msg, 0));
  // from is written only after a successful receive that reported a name; a connected stream may
  // report length 0 and then leaves from as it was.
  if (r >= 0 && from && msg.msg_namelen > 0) os_sockaddr_save(from, sa);
  return r;
}

long os_socket_usendv(os_socket sock, const os_ipaddr* to, const struct iovec* iov, int count) {
  CHK_ASSERT(sock && to && !os_ipaddr_is_empty(to) && iov && count >= 0, -1);
  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN];
  const int n = os_sockaddr_load(sa, to);
  if (n <= 0) {
    errno = EINVAL;
    return -1;
  }
  errno = 0;
  msghdr msg{};
  msg.msg_name = sa;
  msg.msg_namelen = static_cast<socklen_t>(n);
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  return io_result(sendmsg(os_socket_fd(sock), &msg, MSG_NOSIGNAL));
}

namespace {
// Calls move with the count already done until len bytes have moved, waiting whenever nothing
// moved; 1 when all moved, 0 otherwise. E.g. len 10: 4 bytes, then 0 with EAGAIN, a wait, then 6
// bytes gives 1.
template <typename Move>
int move_all(os_socket sock, size_t len, int event, Move move) {
  size_t done = 0;
  bool waited = false;
  while (done < len) {
    const long r = move(done);
    if (r < 0) return 0;
    if (r > 0) {
      done += static_cast<size_t>(r);
      // Progress resets the flag, so only an empty result straight after a wait counts as end of
      // stream.
      waited = false;
      continue;
    }
    // Nothing moved: errno 0 means the peer ended the stream; a second empty
    // call right after a successful wait means the same.
    if (errno == 0 || waited) return 0;
    // The wait has no time-out; an error or a 0 from it ends the transfer with 0.
    if (os_socket_wait(sock, event, -1) <= 0) return 0;
    waited = true;
  }
  return 1;
}
}  // namespace

int os_socket_recv_all(os_socket sock, void* buf, size_t len) {
  CHK_ASSERT(sock && (buf || !len), 0);
  auto* p = static_cast<uint8_t*>(buf);
  // The lambda captures by reference and receives into the rest of the buffer, from offset done
  // for len - done bytes.
  return move_all(sock, len, OS_SOCKET_EV_READ, [&](size_t done) { return os_socket_recv(sock, p + done, len - done); });
}

int os_socket_send_all(os_socket sock, const void* buf, size_t len) {
  CHK_ASSERT(sock && (buf || !len), 0);
  const auto* p = static_cast<const uint8_t*>(buf);
  return move_all(sock, len, OS_SOCKET_EV_WRITE,
                  [&](size_t done) { return os_socket_send(sock, p + done, len - done); });
}

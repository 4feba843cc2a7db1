// Non-blocking sockets of the IPv4, IPv6 and unix families behind one handle,
// their options, stream and datagram I/O, a wait on one socket, and the
// conversion between os_ipaddr values and the system's address structures.
//
// A handle holds the descriptor plus one; null means no socket. Bad
// arguments are soft assertions. errno stays as the failing system call left
// it, so callers convert it to a verrno.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct os_ipaddr;
struct os_socket_s;
using os_socket = os_socket_s*;

// Type codes of os_socket_init: a kind in the high bits, a protocol in the
// low byte.
enum : uint32_t {
  OS_SOCKET_STREAM = 0x100,
  OS_SOCKET_DGRAM = 0x200,
  OS_SOCKET_RAW = 0x300,
  OS_SOCKET_TCP = 1,
  OS_SOCKET_UDP = 2,
  OS_SOCKET_ICMP = 3,
};

enum : uint32_t {
  OS_SOCKET_CTRL_SET_BLOCK = 0,
  OS_SOCKET_CTRL_GET_BLOCK = 1,
  OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,
  OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,
  OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,
  OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,
  OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,
  OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,
  OS_SOCKET_CTRL_SET_KEEPINTVL = 8,
  OS_SOCKET_CTRL_SET_KEEPALIVE = 9,
  OS_SOCKET_CTRL_SET_KEEPIDLE = 11,
  OS_SOCKET_CTRL_SET_KEEPCNT = 12,
  OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,
};

// Wait event bits.
enum : int { OS_SOCKET_EV_READ = 1, OS_SOCKET_EV_WRITE = 2 };

constexpr size_t OS_SOCKADDR_MAXN = 128;

// Handle <-> descriptor (-1 for null).
int os_socket_fd(os_socket sock);
os_socket os_socket_from_fd(int fd);

// New non-blocking socket (family 1 IPv4, 2 IPv6, 3 unix), or null.
os_socket os_socket_init(uint32_t type, int family);
// Two connected non-blocking unix sockets of the kind (0x100, 0x200, 0x300).
// 0, or -1.
int os_socket_pair(uint32_t kind, os_socket socks[2]);
// 1 or 0; the "get" codes store through the pointer passed as value.
int os_socket_ctrl(os_socket sock, uint32_t code, uintptr_t value);
// 1 connected (also when it already was), 0 in progress, -1 error.
int os_socket_connect(os_socket sock, const os_ipaddr* addr);
void os_socket_reuse_addr_port(os_socket sock, int flag);
int os_socket_bind(os_socket sock, const os_ipaddr* addr);  // 1 or 0
int os_socket_listen(os_socket sock, int backlog);          // 1 or 0
// New non-blocking socket with TCP_NODELAY on, or null; addr may be null.
os_socket os_socket_accept(os_socket sock, os_ipaddr* addr);
int os_socket_local(os_socket sock, os_ipaddr* addr);  // 1 or 0
int os_socket_peer(os_socket sock, os_ipaddr* addr);
// Shutdown: 0 receive, 1 send, anything else both. 1 or 0.
int os_socket_kill(os_socket sock, int how);
// Closes the descriptor and clears the handle.
void os_socket_exit(os_socket* sock);

// Bytes moved, 0 when nothing could be moved now or at end of stream, -1 on
// error. errno is cleared on entry, so after a 0 it tells the two apart: 0
// for end of stream (receive), EAGAIN/EWOULDBLOCK/EINTR for "try again".
long os_socket_recv(os_socket sock, void* buf, size_t len);
long os_socket_send(os_socket sock, const void* buf, size_t len);
long os_socket_urecv(os_socket sock, os_ipaddr* from, void* buf, size_t len);
long os_socket_usend(os_socket sock, const os_ipaddr* to, const void* buf, size_t len);
long os_socket_recvv(os_socket sock, const struct iovec* iov, int count);
long os_socket_sendv(os_socket sock, const struct iovec* iov, int count);
long os_socket_urecvv(os_socket sock, os_ipaddr* from, const struct iovec* iov, int count);
long os_socket_usendv(os_socket sock, const os_ipaddr* to, const struct iovec* iov, int count);
// 1 when every byte moved, else 0; waits without a time-out between tries.
int os_socket_recv_all(os_socket sock, void* buf, size_t len);
int os_socket_send_all(os_socket sock, const void* buf, size_t len);

// Waits for the event bits within ms (0 polls, negative without limit).
// 0 time-out, the ready bits, or -1 (errno ECONNREFUSED for a refused
// connect). Any descriptor number can be waited on.
int os_socket_wait(os_socket sock, int events, int ms);

// os_ipaddr -> system structure (OS_SOCKADDR_MAXN bytes): its length, or 0.
int os_sockaddr_load(void* sa, const os_ipaddr* addr);
// System structure -> os_ipaddr: the length read, or 0.
int os_sockaddr_save(os_ipaddr* addr, const void* sa);

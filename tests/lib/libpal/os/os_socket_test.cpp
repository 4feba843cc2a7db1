// Sockets: creation, options, connect outcomes, end of stream versus
// would-block, the wait, unix addresses and the address conversion, checked
// against the plain system calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "libpal/network/ipaddr.h"
#include "libpal/os/os_socket.h"
#include "support/test_util.h"

namespace {
// Closes the wrapped handle at scope end; os_socket_exit takes its address and clears it, and a
// null handle is skipped.
struct sock_guard {
  os_socket s;
  explicit sock_guard(os_socket x) : s(x) {}
  ~sock_guard() {
    if (s) os_socket_exit(&s);
  }
};

// Reads an integer option straight from the system; v stays -1 if getsockopt fails.
int sys_int_opt(int fd, int level, int name) {
  int v = -1;
  socklen_t n = sizeof(v);
  getsockopt(fd, level, name, &v, &n);
  return v;
}

// Each row pairs a type and family code with the domain, socket type and protocol the kernel
// reports for the new socket, which must also start non-blocking.
TEST(OsSocket, InitKindsAndFamilies) {
  struct row {
    uint32_t type;
    int family, domain, systype, proto;
  } rows[] = {
      {0x101, 1, AF_INET, SOCK_STREAM, IPPROTO_TCP},
      {0x202, 2, AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
      {0x101, 3, AF_UNIX, SOCK_STREAM, 0},
  };
  for (const auto& r : rows) {
    sock_guard g(os_socket_init(r.type, r.family));
    ASSERT_NE(g.s, nullptr);
    const int fd = os_socket_fd(g.s);
    // The handle is the descriptor plus one: descriptor 3 gives handle 4, so descriptor 0 never
    // becomes a null handle and null stays free to mean failure.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g.s), static_cast<uintptr_t>(fd) + 1);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sys_int_opt(fd, SOL_SOCKET, SO_DOMAIN), r.domain);
    EXPECT_EQ(sys_int_opt(fd, SOL_SOCKET, SO_TYPE), r.systype);
    EXPECT_EQ(sys_int_opt(fd, SOL_SOCKET, SO_PROTOCOL), r.proto);
  }
  // Types 0 and 0x109 are refused with null.
  EXPECT_EQ(os_socket_init(0, 1), nullptr);
  EXPECT_EQ(os_socket_init(0x109, 1), nullptr);
}

TEST(OsSocket, ControlCodes) {
  sock_guard g(os_socket_init(0x101, 1));
  const int fd = os_socket_fd(g.s);
  int v = -1;
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
  // GET codes take the address of an int, passed as uintptr_t.
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&v)), 1);
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_SET_BLOCK, 0), 1);
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&v)), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1), 1);
  EXPECT_EQ(sys_int_opt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<uintptr_t>(&v)), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536), 1);
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, reinterpret_cast<uintptr_t>(&v)), 1);
  // Linux doubles the requested receive buffer, so the read-back is compared with getsockopt
  // rather than with 65536.
  EXPECT_EQ(v, sys_int_opt(fd, SOL_SOCKET, SO_RCVBUF));
  EXPECT_EQ(os_socket_ctrl(g.s, OS_SOCKET_CTRL_SET_KEEPALIVE, 1), 1);
  EXPECT_EQ(sys_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Code 10 returns 0 quietly, while 14 also logs an unknown-code line.
  EXPECT_EQ(os_socket_ctrl(g.s, 10, 1), 0);
  stderr_capture cap;
  EXPECT_EQ(os_socket_ctrl(g.s, 14, 1), 0);
  EXPECT_NE(cap.text().find("unknown socket ctrl: 14"), std::string::npos);
}

os_ipaddr loopback(uint16_t port) {
  os_ipaddr a;
  os_ipaddr_clear(&a);
  os_ipaddr_set(&a, "127.0.0.1", port, OS_AF_IPV4);
  return a;
}

// A non-blocking connect to a bound port with no listener either fails at once with -1 or returns
// 0 while in progress and then fails in the wait; both paths must leave ECONNREFUSED in errno.
TEST(OsSocket, ConnectToClosedPortIsRefusedThroughTheWait) {
  // A bound socket that does not listen.
  sock_guard closed(os_socket_init(0x101, 1));
  os_ipaddr a = loopback(0);
  ASSERT_EQ(os_socket_bind(closed.s, &a), 1);
  ASSERT_EQ(os_socket_local(closed.s, &a), 1);
  sock_guard c(os_socket_init(0x101, 1));
  const int r = os_socket_connect(c.s, &a);
  if (r == 0) {
    EXPECT_EQ(os_socket_wait(c.s, OS_SOCKET_EV_WRITE, 5000), -1);
  } else {
    EXPECT_EQ(r, -1);
  }
  EXPECT_EQ(errno, ECONNREFUSED);
}

// Builds a loopback TCP connection: the server listens on a kernel-chosen port read back with
// os_socket_local, the client connects, and the server accepts.
struct tcp_pair {
  sock_guard server{os_socket_init(0x101, 1)};
  sock_guard client{os_socket_init(0x101, 1)};
  sock_guard accepted{nullptr};
  tcp_pair() {
    os_ipaddr a = loopback(0);
    EXPECT_EQ(os_socket_bind(server.s, &a), 1);
    EXPECT_EQ(os_socket_listen(server.s, 4), 1);
    EXPECT_EQ(os_socket_local(server.s, &a), 1);
    int r = os_socket_connect(client.s, &a);
    // Connect returns 0 while in progress; once the wait reports the socket writable, connecting
    // again returns 1 for the finished connection, and a failed wait sets r to -1.
    if (r == 0) r = os_socket_wait(client.s, OS_SOCKET_EV_WRITE, 5000) > 0 ? os_socket_connect(client.s, &a) : -1;
    EXPECT_EQ(r, 1);
    EXPECT_EQ(os_socket_wait(server.s, OS_SOCKET_EV_READ, 5000), OS_SOCKET_EV_READ);
    os_ipaddr peer;
    accepted.s = os_socket_accept(server.s, &peer);
    EXPECT_NE(accepted.s, nullptr);
    EXPECT_EQ(os_ipaddr_family(&peer), OS_AF_IPV4);
  }
};

// Recv tells the two empty cases apart by errno: no data yet gives 0 with EAGAIN, and end of
// stream gives 0 with errno 0, which is why errno is preset to EBADF. The accepted socket also
// comes with TCP_NODELAY on.
TEST(OsSocket, EndOfStreamAndWouldBlockAreTold) {
  tcp_pair p;
  char buf[8];
  EXPECT_EQ(os_socket_wait(p.accepted.s, OS_SOCKET_EV_READ, 0), 0);
  EXPECT_EQ(os_socket_recv(p.accepted.s, buf, sizeof(buf)), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(sys_int_opt(os_socket_fd(p.accepted.s), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(os_socket_send(p.client.s, "abc", 3), 3);
  EXPECT_EQ(os_socket_wait(p.accepted.s, OS_SOCKET_EV_READ | OS_SOCKET_EV_WRITE, 5000),
            OS_SOCKET_EV_READ | OS_SOCKET_EV_WRITE);
  EXPECT_EQ(os_socket_recv(p.accepted.s, buf, sizeof(buf)), 3);
  // After os_socket_kill on the client, the accepted socket turns readable for the end of the
  // stream.
  EXPECT_EQ(os_socket_kill(p.client.s, 1), 1);
  EXPECT_EQ(os_socket_wait(p.accepted.s, OS_SOCKET_EV_READ, 5000), OS_SOCKET_EV_READ);
  errno = EBADF;
  EXPECT_EQ(os_socket_recv(p.accepted.s, buf, sizeof(buf)), 0);
  EXPECT_EQ(errno, 0);
  // recv_all ends at the end of the stream instead of spinning.
  EXPECT_EQ(os_socket_recv_all(p.accepted.s, buf, sizeof(buf)), 0);
}

TEST(OsSocket, SendAllAndRecvAllMoveEverything) {
  tcp_pair p;
  // 3 MiB with the byte pattern i * 13, far more than the socket buffers hold, so send_all can
  // only finish while the other thread receives.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  std::string got(data.size(), '\0');
  std::thread t([&] { EXPECT_EQ(os_socket_recv_all(p.accepted.s, got.data(), got.size()), 1); });
  EXPECT_EQ(os_socket_send_all(p.client.s, data.data(), data.size()), 1);
  t.join();
  EXPECT_EQ(got, data);
  // Gather and scatter: 2 + 3 bytes go out in one call and come back split 1 + 4.
  iovec iov[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cde"), 3}};
  EXPECT_EQ(os_socket_sendv(p.client.s, iov, 2), 5);
  char b1[1], b2[4];
  iovec in[2] = {{b1, 1}, {b2, 4}};
  ASSERT_EQ(os_socket_wait(p.accepted.s, OS_SOCKET_EV_READ, 5000), OS_SOCKET_EV_READ);
  EXPECT_EQ(os_socket_recvv(p.accepted.s, in, 2), 5);
  EXPECT_EQ(std::string(b1, 1) + std::string(b2, 4), "abcde");
}

TEST(OsSocket, WaitWorksOnHighDescriptors) {
  tcp_pair p;
  // A descriptor above select()'s set size.
  const int high = fcntl(os_socket_fd(p.accepted.s), F_DUPFD_CLOEXEC, 1500);
  ASSERT_GE(high, 1500);
  sock_guard h(os_socket_from_fd(high));
  EXPECT_EQ(os_socket_wait(h.s, OS_SOCKET_EV_READ, 0), 0);
  EXPECT_EQ(os_socket_send(p.client.s, "x", 1), 1);
  EXPECT_EQ(os_socket_wait(h.s, OS_SOCKET_EV_READ, 5000), OS_SOCKET_EV_READ);
}

TEST(OsSocket, DatagramsCarryTheSender) {
  sock_guard a(os_socket_init(0x202, 1));
  sock_guard b(os_socket_init(0x202, 1));
  os_ipaddr aa = loopback(0), ba = loopback(0);
  ASSERT_EQ(os_socket_bind(a.s, &aa), 1);
  ASSERT_EQ(os_socket_bind(b.s, &ba), 1);
  os_socket_local(a.s, &aa);
  os_socket_local(b.s, &ba);
  // usend sends to b's bound address, and urecv reports the sender, which must equal a's bound
  // address.
  EXPECT_EQ(os_socket_usend(a.s, &ba, "dgram", 5), 5);
  ASSERT_EQ(os_socket_wait(b.s, OS_SOCKET_EV_READ, 5000), OS_SOCKET_EV_READ);
  char buf[16];
  os_ipaddr from;
  EXPECT_EQ(os_socket_urecv(b.s, &from, buf, sizeof(buf)), 5);
  EXPECT_EQ(os_ipaddr_is_equal(&from, &aa), 1);
}

TEST(OsSocket, UnixPeerAddressAndPathLimits) {
  temp_dir tmp("zq_sock");
  ASSERT_FALSE(tmp.path.empty());
  const std::string dir = tmp.path;
  os_ipaddr srv, cli;
  os_ipaddr_clear(&srv);
  os_ipaddr_clear(&cli);
  // Both ends are bound to paths in the temporary directory so the accepted peer address carries
  // the client's path.
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&srv, (dir + "/srv").c_str(), 0), 1);
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&cli, (dir + "/cli").c_str(), 0), 1);
  {
    sock_guard s(os_socket_init(0x101, 3));
    sock_guard c(os_socket_init(0x101, 3));
    ASSERT_EQ(os_socket_bind(s.s, &srv), 1);
    ASSERT_EQ(os_socket_listen(s.s, 1), 1);
    ASSERT_EQ(os_socket_bind(c.s, &cli), 1);
    EXPECT_GE(os_socket_connect(c.s, &srv), 0);
    ASSERT_EQ(os_socket_wait(s.s, OS_SOCKET_EV_READ, 5000), OS_SOCKET_EV_READ);
    os_ipaddr peer;
    sock_guard acc(os_socket_accept(s.s, &peer));
    ASSERT_NE(acc.s, nullptr);
    EXPECT_EQ(os_ipaddr_family(&peer), OS_AF_UNIX);
    EXPECT_EQ(std::string(peer.addr.un.path), dir + "/cli");
  }

  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN];
  os_ipaddr u;
  os_ipaddr_clear(&u);
  // 107 characters plus the terminator fill the 108-byte sun_path; the loaded length is 110, the
  // 2-byte family plus 108.
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&u, std::string(107, 'p').c_str(), 0), 1);
  EXPECT_EQ(os_sockaddr_load(sa, &u), 110);
  EXPECT_EQ(std::string(reinterpret_cast<sockaddr_un*>(sa)->sun_path), std::string(107, 'p'));
  // All 108 bytes without a terminator cannot be loaded, giving 0.
  memset(u.addr.un.path, 'p', sizeof(u.addr.un.path));  // 108, unterminated
  EXPECT_EQ(os_sockaddr_load(sa, &u), 0);
  // The abstract form puts a NUL before the name, "\0abs\0", and still loads as 110 bytes; saving
  // it back sets abstract and drops the leading NUL.
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&u, "abs", 1), 1);
  EXPECT_EQ(os_sockaddr_load(sa, &u), 110);
  EXPECT_EQ(memcmp(reinterpret_cast<sockaddr_un*>(sa)->sun_path, "\0abs\0", 5), 0);
  os_ipaddr back;
  EXPECT_EQ(os_sockaddr_save(&back, sa), 110);
  EXPECT_EQ(back.addr.un.abstract, 1);
  EXPECT_STREQ(back.addr.un.path, "abs");
  sockaddr_un raw{};
  raw.sun_family = AF_UNIX;
  memset(raw.sun_path, 'q', sizeof(raw.sun_path));
  // A raw address whose sun_path has no terminator is refused by os_sockaddr_save with 0.
  EXPECT_EQ(os_sockaddr_save(&back, &raw), 0);
}

TEST(OsSocket, AddressConversionMatchesTheSystem) {
  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN];
  os_ipaddr a;
  os_ipaddr_clear(&a);
  os_ipaddr_set(&a, "192.168.1.20", 8080, OS_AF_IPV4);
  ASSERT_EQ(os_sockaddr_load(sa, &a), 16);
  const auto* in = reinterpret_cast<sockaddr_in*>(sa);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 8080);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC0A80114u);
  os_ipaddr back;
  EXPECT_EQ(os_sockaddr_save(&back, sa), 16);
  EXPECT_EQ(os_ipaddr_is_equal(&back, &a), 1);

  struct row {
    const char* text;
    uint32_t scope, want_scope;  // only link-local addresses keep theirs
  } rows[] = {{"fe80::1", 7, 7}, {"2001:db8::1", 7, 0}, {"ff02::1", 3, 3}};
  // The scope id survives load and save for fe80:: and ff02:: and is dropped to 0 for the global
  // 2001:db8:: address.
  for (const auto& r : rows) {
    os_ipaddr_clear(&a);
    ASSERT_EQ(os_ipaddr_set(&a, r.text, 443, OS_AF_IPV6), 1) << r.text;
    a.addr.ipv6.scope_id = r.scope;
    // An IPv6 address loads as a 28-byte sockaddr_in6.
    ASSERT_EQ(os_sockaddr_load(sa, &a), 28);
    const auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6->sin6_port), 443);
    EXPECT_EQ(in6->sin6_scope_id, r.want_scope) << r.text;
    EXPECT_EQ(memcmp(&in6->sin6_addr, a.addr.ipv6.addr, 16), 0);
    EXPECT_EQ(os_sockaddr_save(&back, sa), 28);
    EXPECT_EQ(back.addr.ipv6.scope_id, r.want_scope);
  }
  os_ipaddr_clear(&a);
  // A cleared address has no family and loads as 0 bytes.
  EXPECT_EQ(os_sockaddr_load(sa, &a), 0);
}

TEST(OsSocket, PairIsConnected) {
  os_socket s[2];
  ASSERT_EQ(os_socket_pair(0x100, s), 0);
  EXPECT_EQ(os_socket_send(s[0], "k", 1), 1);
  char c = 0;
  ASSERT_EQ(os_socket_wait(s[1], OS_SOCKET_EV_READ, 5000), OS_SOCKET_EV_READ);
  EXPECT_EQ(os_socket_recv(s[1], &c, 1), 1);
  EXPECT_EQ(c, 'k');
  os_socket_exit(&s[0]);
  os_socket_exit(&s[1]);
  // os_socket_exit clears the handle it closed.
  EXPECT_EQ(s[0], nullptr);
}
}  // namespace

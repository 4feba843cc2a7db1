// A connect by name to a host with several addresses, each name given its
// addresses by an /etc/hosts of the test's own (a private mount namespace):
// the peers listen on 127.0.0.1 only, so an attempt on ::1 is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

#include "lib/libnet/net_peer.h"
#include "lib/libnet/net_ports.h"
#include "libnet/libnet.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_addrinfo.h"
#include "libpal/os/os_socket.h"
#include "support/hosts_ns.h"
#include "support/test_util.h"

namespace {
std::string first_family(const char* name) {
  os_ipaddr a[OS_ADDRINFO_MAXN];
  const int n = os_addrinfo_list(name, nullptr, OS_AF_NONE, 1, a, OS_ADDRINFO_MAXN);
  return n <= 0 ? "none" : os_ipaddr_family(&a[0]) == OS_AF_IPV6 ? "v6" : "v4";
}

std::string peer_of(os_socket s) {
  os_ipaddr p{};
  char text[OS_IPADDR_CSTR_MAXN] = "?";
  if (os_socket_peer(s, &p)) os_ipaddr_ip_cstr(&p, text, sizeof text);
  return text;
}

net_conn_param param_ms(int ms) {
  net_conn_param p{};
  p.connect_timeout = ms;
  return p;
}

constexpr const char* kTwo = "::1 zq-two.test\n127.0.0.1 zq-two.test\n";
}  // namespace

TEST(SockConnectByName, RefusedFirstAddressThenTheOneThatListens) {
  net_peer peer([](int fd) { net_peer::write_n(fd, "hi", 2); }, 2);
  closed_port refuse(AF_INET6, peer.port());
  ASSERT_TRUE(refuse.bound);
  const int port = peer.port();
  const auto got = with_hosts(kTwo, [port] {
    std::string out = first_family("zq-two.test");
    net_conn_param p = param_ms(5000);
    errp_rec e{};
    os_socket s = sock_tcp_connect("zq-two.test", static_cast<uint16_t>(port), &p, &e);
    if (!s) return out + " " + errp_str(&e);
    char buf[2] = {};
    // Appended piece by piece: GCC 12's release build warns (-Wrestrict) on
    // a chain of + that ends in a temporary string.
    out += ' ';
    out += peer_of(s);
    out += ' ';
    out += os_socket_recv_all(s, buf, 2) ? std::string(buf, 2) : std::string("-");
    sock_close(s);
    // A URL connection goes the same way.
    net_conn nc{};
    nc.timeout = 5000;
    errp_rec e2{};
    const std::string url = "tcp://zq-two.test:" + std::to_string(port);
    out += net_open3(&nc, url.c_str(), nullptr, &e2) == 0 && net_read(&nc, buf, 2) == 2 ? " url ok"
                                                                                        : " url failed";
    net_close(&nc);
    return out;
  });
  if (!got) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*got, "v6 127.0.0.1 hi url ok");
}

TEST(SockConnectByName, NoneConnectingGivesTheLastAddressesError) {
  // Link-local without an interface: a connect there fails at once, and
  // otherwise than the refusal of the closed port.
  closed_port cp;
  const int port = cp.port;
  const auto got = with_hosts("127.0.0.1 zq-three.test\nfe80::1 zq-three.test\n", [port] {
    net_conn_param p = param_ms(5000);
    errp_rec e{};
    os_socket s = sock_tcp_connect("zq-three.test", static_cast<uint16_t>(port), &p, &e);
    if (s) sock_close(s);
    // Python tries the same addresses in the resolver's order: the errno of each.
    const std::string py = run_python(
        "import socket\n"
        "for f,t,pr,_,sa in socket.getaddrinfo('zq-three.test'," +
        std::to_string(port) +
        ",type=socket.SOCK_STREAM):\n"
        "  s=socket.socket(f,t,pr)\n"
        "  try: s.connect(sa); print(0)\n"
        "  except OSError as x: print(x.errno)\n"
        "  s.close()\n");
    return std::string(s ? "connected" : errp_str(&e)) + "\n" + py;
  });
  if (!got) GTEST_SKIP() << "no private mount namespace here";
  std::istringstream lines(*got);
  std::string zq_error, first, last;
  std::getline(lines, zq_error);
  std::getline(lines, first);
  for (std::string l; std::getline(lines, l);) last = l;
  ASSERT_EQ(first, std::to_string(ECONNREFUSED));
  ASSERT_NE(last, "0");
  ASSERT_NE(last, first) << "both addresses fail alike here: the test cannot tell the last error";
  EXPECT_EQ(zq_error, strerror(std::stoi(last)));
}

TEST(SockConnectByName, AllAddressesShareTheOneTimeOut) {
  // ::1 refuses at once, 127.0.0.1 never answers: the connect ends at the
  // time-out it was given, counted from its start.
  silent_listener l;
  closed_port refuse(AF_INET6, l.peer.port());
  ASSERT_TRUE(refuse.bound);
  const int port = l.peer.port();
  const auto got = with_hosts(kTwo, [port] {
    net_conn_param p = param_ms(1000);
    errp_rec e{};
    const auto t0 = std::chrono::steady_clock::now();
    os_socket s = sock_tcp_connect("zq-two.test", static_cast<uint16_t>(port), &p, &e);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (s) sock_close(s);
    return std::string(s ? "connected" : errp_str(&e)) + " " + std::to_string(ms);
  });
  if (!got) GTEST_SKIP() << "no private mount namespace here";
  const size_t sp = got->rfind(' ');
  ASSERT_NE(sp, std::string::npos) << *got;
  EXPECT_EQ(got->substr(0, sp), "connection timeout");
  const long long ms = std::stoll(got->substr(sp + 1));
  // Never short of the time-out; the upper bound only tells a hang from a
  // loaded machine.
  EXPECT_GE(ms, 1000);
  EXPECT_LE(ms, 1000 + 6000);
}

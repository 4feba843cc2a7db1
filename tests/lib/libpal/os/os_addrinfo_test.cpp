/*
 * Checks name lookup and reverse lookup against Python's socket module. Single lookups take their
 * family hint and port from the os_ipaddr passed in. A reverse lookup of loopback, and the logged
 * failures for empty or null input, are checked next. Finally, list lookups in a private hosts
 * namespace must match Python's answers in number and order.
 */
#include "libpal/os/os_addrinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "libpal/network/ipaddr.h"
#include "support/hosts_ns.h"
#include "support/test_util.h"

TEST(OsAddrinfo, LookupAgreesWithPythonGetaddrinfo) {
  const struct {
    const char* name;
    int family;
    uint16_t port;
    const char* py_family;
  } cases[] = {
      {"localhost", OS_AF_IPV4, 8080, "AF_INET"},
      {"::1", OS_AF_IPV6, 443, "AF_INET6"},
      {"127.0.0.1", OS_AF_NONE, 0, "AF_UNSPEC"},
  };
  for (const auto& c : cases) {
    os_ipaddr a{};
    // A null text leaves an empty value that carries only the family hint and port into
    // os_addrinfo_addr.
    os_ipaddr_set(&a, nullptr, c.port, c.family);
    ASSERT_EQ(os_addrinfo_addr(c.name, &a), 1) << c.name;
    char text[OS_IPADDR_CSTR_MAXN];
    os_ipaddr_ip_cstr(&a, text, sizeof(text));
    const std::string py =
        run_python(std::string("import socket,ipaddress\n") + "r=socket.getaddrinfo('" + c.name + "'," +
                   std::to_string(c.port) + ",socket." + c.py_family + ",socket.SOCK_STREAM)[0][4]\n" +
                   "a=ipaddress.ip_address(r[0])\n"
                   "print(a.exploded if a.version==6 else str(a), r[1])");
    // Python's exploded IPv6 form matches the eight-group print here, and the port must come
    // through unchanged; for example, ::1 gives all groups then 443.
    EXPECT_EQ(std::string(text) + " " + std::to_string(os_ipaddr_port(&a)) + "\n", py) << c.name;
  }
  os_ipaddr v4{};
  os_ipaddr_set(&v4, nullptr, 0, OS_AF_IPV4);
  EXPECT_EQ(os_addrinfo_addr("::1", &v4), 0);  // the family hint rules it out
  // The failed lookup also leaves v4 empty.
  EXPECT_EQ(os_ipaddr_is_empty(&v4), 1);
}

TEST(OsAddrinfo, NameOfLoopbackAndTheFailures) {
  os_ipaddr a{};
  ASSERT_EQ(os_ipaddr_set(&a, "127.0.0.1", 0, OS_AF_IPV4), 1);
  char name[256];
  ASSERT_NE(os_addrinfo_name(&a, name, sizeof(name)), nullptr);
  const std::string py =
      run_python("import socket;print(socket.getnameinfo(('127.0.0.1',0),socket.NI_NAMEREQD)[0])");
  EXPECT_EQ(std::string(name) + "\n", py);

  stderr_capture cap;
  os_ipaddr empty{};
  EXPECT_EQ(os_addrinfo_name(&empty, name, sizeof(name)), nullptr);
  EXPECT_EQ(os_addrinfo_addr(nullptr, &a), 0);
  const std::string log = cap.text();
  // Each failure names, in the captured stderr, the expression its soft assertion checked.
  EXPECT_NE(log.find("expr[saddrlen]: chk_assert failed"), std::string::npos);
  EXPECT_NE(log.find("expr[name && addr]: chk_assert failed"), std::string::npos);
}

TEST(OsAddrinfo, ListHoldsEveryAnswerInTheResolversOrder) {
  // Python's getaddrinfo in the same namespace is the reference order.
  const auto got = with_hosts("127.0.0.1 zq-many.test\n::1 zq-many.test\n127.0.0.2 zq-many.test\n", [] {
    os_ipaddr a[OS_ADDRINFO_MAXN];
    // Each answer fills one os_ipaddr, up to OS_ADDRINFO_MAXN, and n is how many were filled.
    const int n = os_addrinfo_list("zq-many.test", "8080", OS_AF_NONE, 1, a, OS_ADDRINFO_MAXN);
    std::string out;
    for (int i = 0; i < n; ++i) {
      char text[OS_IPADDR_CSTR_MAXN];
      out += std::string(os_ipaddr_ip_cstr(&a[i], text, sizeof text)) + " " +
             std::to_string(os_ipaddr_port(&a[i])) + "\n";
    }
    // Fewer places than answers: the first ones, in order.
    const int one = os_addrinfo_list("zq-many.test", nullptr, OS_AF_NONE, 1, a, 1);
    char first[OS_IPADDR_CSTR_MAXN];
    out += "max1 " + std::to_string(one) + " " + os_ipaddr_ip_cstr(&a[0], first, sizeof first) + "\n";
    return out +
           run_python(
               "import socket,ipaddress\n"
               "r=socket.getaddrinfo('zq-many.test',8080,type=socket.SOCK_STREAM)\n"
               "for x in r:\n"
               "  a=ipaddress.ip_address(x[4][0]); print(a.exploded if a.version==6 else str(a), x[4][1])\n"
               "a=ipaddress.ip_address(r[0][4][0]); print('max1 1', a.exploded if a.version==6 else "
               "str(a))\n");
  });
  if (!got) GTEST_SKIP() << "no private mount namespace here";
  const size_t half = got->size() / 2;
  // Both halves come from the same format, ours first and then Python's, so equal halves mean
  // equal addresses, ports and order.
  EXPECT_EQ(got->substr(0, half), got->substr(half)) << *got;
  EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 8) << *got;  // three answers and the first, twice
  os_ipaddr a[2];
  // An unknown name gives a negative count.
  EXPECT_LT(os_addrinfo_list("zq-nonexistent.invalid", nullptr, OS_AF_NONE, 1, a, 2), 0);
}

#include "libpal/os/os_addrinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "libpal/network/ipaddr.h"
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
    os_ipaddr_set(&a, nullptr, c.port, c.family);
    ASSERT_EQ(os_addrinfo_addr(c.name, &a), 1) << c.name;
    char text[OS_IPADDR_CSTR_MAXN];
    os_ipaddr_ip_cstr(&a, text, sizeof(text));
    const std::string py =
        run_python(std::string("import socket,ipaddress\n") + "r=socket.getaddrinfo('" + c.name + "'," +
                   std::to_string(c.port) + ",socket." + c.py_family + ",socket.SOCK_STREAM)[0][4]\n" +
                   "a=ipaddress.ip_address(r[0])\n"
                   "print(a.exploded if a.version==6 else str(a), r[1])");
    EXPECT_EQ(std::string(text) + " " + std::to_string(os_ipaddr_port(&a)) + "\n", py) << c.name;
  }
  os_ipaddr v4{};
  os_ipaddr_set(&v4, nullptr, 0, OS_AF_IPV4);
  EXPECT_EQ(os_addrinfo_addr("::1", &v4), 0);  // the family hint rules it out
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
  EXPECT_NE(log.find("expr[saddrlen]: chk_assert failed"), std::string::npos);
  EXPECT_NE(log.find("expr[name && addr]: chk_assert failed"), std::string::npos);
}

/*
 * Checks IPv4, IPv6, combined and unix address values. Parsing and printing are compared with
 * Python's ipaddress module over lists of valid and invalid texts. Class tests, scoped equality,
 * family switching, copying of empty values and cutting of long unix paths are then checked by
 * hand. python_lines runs one Python loop over all the texts and returns one line per text in
 * order, so want[i] pairs with texts[i].
 */
#include "libpal/network/ipaddr.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {
// Python's verdict per text: "-" when invalid, else its canonical form.
std::vector<std::string> python_lines(const std::string& code, const std::vector<std::string>& texts) {
  // The texts become a Python list literal, and the trailing comma after the last one is valid
  // Python.
  std::string list = "[";
  for (const auto& t : texts) list += "'" + t + "',";
  list += "]";
  // The code argument is the loop body, so it must be indented under the for line.
  std::istringstream in(run_python("import ipaddress\nfor t in " + list + ":\n" + code));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string v4_text(const char* t) {
  os_ipv4 ip;
  // An unparsable text maps to '-', the marker the Python side prints on ValueError, so both sides
  // compare as plain strings.
  if (!os_ipv4_cstr_set(&ip, t)) return "-";
  char buf[OS_IPV4_CSTR_MAXN];
  return os_ipv4_cstr(&ip, buf, sizeof(buf));
}

std::string v6_text(const char* t) {
  os_ipv6 ip;
  if (!os_ipv6_cstr_set(&ip, t)) return "-";
  char buf[OS_IPV6_CSTR_MAXN];
  return os_ipv6_cstr(&ip, buf, sizeof(buf));
}
}  // namespace

TEST(Ipv4, ParseAndPrintAgreeWithPython) {
  const std::vector<std::string> texts = {
      "192.168.1.10", "0.0.0.0",  "255.255.255.255", "256.1.1.1", "192.168.1", "1.2.3.4x",    "1.2.3.4.5", "",
      "a.b.c.d",      " 1.2.3.4", "10.0.0.1",        "1.2.3.-4",  "127.0.0.1", "9.99.199.249"};
  const auto want = python_lines(
      "  try: print(ipaddress.IPv4Address(t))\n"
      "  except ValueError: print('-')\n",
      texts);
  // Equal sizes are required before want is indexed by each text's position.
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(v4_text(texts[i].c_str()), want[i]) << texts[i];
    // The quick check must agree with the full parse on validity for every text.
    EXPECT_EQ(os_ipv4_cstr_check(texts[i].c_str()), want[i] != "-") << texts[i];
  }
}

TEST(Ipv4, EmptyPartsCountAsZeroAndTestsHold) {
  // An empty part between dots is read as 0, so 1..2.3 becomes 1.0.2.3.
  EXPECT_EQ(v4_text("1..2.3"), "1.0.2.3");
  os_ipv4 ip;
  ASSERT_EQ(os_ipv4_cstr_set(&ip, "127.0.0.1"), 1);
  EXPECT_EQ(os_ipv4_is_loopback(&ip), 1);
  ASSERT_EQ(os_ipv4_cstr_set(&ip, "127.0.0.2"), 1);
  EXPECT_EQ(os_ipv4_is_loopback(&ip), 0);
  EXPECT_EQ(os_ipv4_cstr_set(&ip, "1.2.3"), 0);  // leaves ip as it was
  EXPECT_EQ(v4_text("127.0.0.2"), "127.0.0.2");
  os_ipv4_clear(&ip);
  // After clearing, the value is the any address.
  EXPECT_EQ(os_ipv4_is_any(&ip), 1);
  EXPECT_EQ(os_ipv4_same_subnet("10.1.2.3", "255.255.0.0", "10.1.200.9"), 1);
  EXPECT_EQ(os_ipv4_same_subnet("10.1.2.3", "255.255.0.0", "10.2.2.3"), 0);
  // A mask that does not parse gives -1, kept apart from the 0 of a different subnet.
  EXPECT_EQ(os_ipv4_same_subnet("10.1.2.3", "255.255.0", "10.2.2.3"), -1);
}

TEST(Ipv6, ParseAndPrintAgreeWithPython) {
  // The texts mix valid forms with invalid ones. Valid forms include compressed zeros at either
  // end, embedded IPv4 tails, scope suffixes and upper-case hex. Invalid ones have too many or too
  // few groups, a doubled '::', out-of-range parts, a bad IPv4 tail or an empty scope.
  const std::vector<std::string> texts = {"::1",
                                          "fe80::1%3",
                                          "::ffff:10.0.0.1",
                                          "2001:db8::8a2e:370:7334",
                                          "1:2:3:4:5:6:7:8",
                                          "1:2:3:4:5:6:7::",
                                          "::2:3:4:5:6:7:8",
                                          "1::",
                                          "ABCD:EF01::1",
                                          "::1.2.3.4",
                                          "ff02::1%5",
                                          "fec0::1",
                                          "fe80::1",
                                          ":::",
                                          "1::2::3",
                                          "1:2:3:4:5:6:7:8:9",
                                          "12345::",
                                          "1:2:3:4:5:6:7",
                                          "::ffff:1.2.3.256",
                                          ":1::",
                                          "1:",
                                          "g::1",
                                          "fe80::1%",
                                          "1:2:3:4:5:6:7:8::",
                                          "::ffff:1.2.3",
                                          "1:2:3:4:5:6:7:8%2"};
  // Our text: all eight groups, and the scope (0 when absent) on link-local
  // unicast and multicast addresses only.
  const auto want = python_lines(
      "  try:\n"
      "    a = ipaddress.IPv6Address(t)\n"
      "    s = a.scope_id or '0'\n"
      "    ll = a.is_link_local or (a.is_multicast and (a.packed[1] & 15) == 2)\n"
      "    print(ipaddress.IPv6Address(int(a)).exploded + ('%' + s if ll else ''))\n"
      "  except ValueError: print('-')\n",
      texts);
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // For fe80::1%3, both sides give the eight exploded groups plus %3; for
    // 2001:db8::8a2e:370:7334, no scope is appended because the address is neither link-local
    // unicast nor link-local multicast.
    EXPECT_EQ(v6_text(texts[i].c_str()), want[i]) << texts[i];
    EXPECT_EQ(os_ipv6_cstr_check(texts[i].c_str()), want[i] != "-") << texts[i];
  }
}

TEST(Ipv6, ClassesAndScopedEquality) {
  os_ipv6 a, b;
  ASSERT_EQ(os_ipv6_cstr_set(&a, "fe80::1%1"), 1);
  ASSERT_EQ(os_ipv6_cstr_set(&b, "fe80::1%2"), 1);
  // The decimal number after % lands in scope_id.
  EXPECT_EQ(a.scope_id, 1u);
  EXPECT_EQ(os_ipv6_is_linklocal(&a), 1);
  // For link-local addresses the scope takes part in equality, so the same bytes with scopes 1 and
  // 2 differ.
  EXPECT_EQ(os_ipv6_is_equal(&a, &b), 0);
  EXPECT_EQ(os_ipv6_cstr_check("fe80::1%eth0"), 0);  // decimal scopes only
  ASSERT_EQ(os_ipv6_cstr_set(&a, "2001:db8::1%1"), 1);
  ASSERT_EQ(os_ipv6_cstr_set(&b, "2001:db8::1%2"), 1);
  // For a global address the scope is ignored, so these compare equal.
  EXPECT_EQ(os_ipv6_is_equal(&a, &b), 1);
  EXPECT_EQ(os_ipv6_cstr_set(&a, "::ffff:10.0.0.1"), 1);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  EXPECT_EQ(memcmp(a.addr, mapped, 16), 0);
  ASSERT_EQ(os_ipv6_cstr_set(&a, "::1"), 1);
  EXPECT_EQ(os_ipv6_is_loopback(&a), 1);
  ASSERT_EQ(os_ipv6_cstr_set(&a, "fec0::1"), 1);
  EXPECT_EQ(os_ipv6_is_sitelocal(&a), 1);
  // fec0 is site-local but not link-local, so the two class tests answer differently.
  EXPECT_EQ(os_ipv6_is_linklocal(&a), 0);
  ASSERT_EQ(os_ipv6_cstr_set(&a, "ff02::1"), 1);
  EXPECT_EQ(os_ipv6_is_multicast(&a), 1);
  // ff02::1 counts both as multicast and as link-local multicast.
  EXPECT_EQ(os_ipv6_is_mc_linklocal(&a), 1);
}

TEST(Ipaddr, TextFormsWithPorts) {
  os_ipaddr ip = {};
  char buf[OS_UNIXADDR_CSTR_MAXN];
  // A zeroed os_ipaddr prints as the IPv4 any address with port 0.
  EXPECT_STREQ(os_ipaddr_cstr(&ip, buf, sizeof(buf)), "0.0.0.0:0");
  ASSERT_EQ(os_ipaddr_set(&ip, "10.0.0.1", 80, 0), 1);
  EXPECT_STREQ(os_ipaddr_cstr(&ip, buf, sizeof(buf)), "10.0.0.1:80");
  EXPECT_STREQ(os_ipaddr_cstr_noport(&ip, buf, sizeof(buf)), "10.0.0.1");
  ASSERT_EQ(os_ipaddr_set(&ip, "::1", 443, 0), 1);
  EXPECT_EQ(os_ipaddr_family(&ip), OS_AF_IPV6);
  // IPv6 prints in brackets with all eight groups in full, followed by the port.
  EXPECT_STREQ(os_ipaddr_cstr(&ip, buf, sizeof(buf)), "[0000:0000:0000:0000:0000:0000:0000:0001]:443");
  EXPECT_EQ(os_ipaddr_ip_is_loopback(&ip), 1);
  // A unix path holding ':' is never cut as if it had a port.
  ASSERT_EQ(os_ipaddr_set(&ip, "/run/a:b.sock", 99, OS_AF_UNIX), 1);
  // With OS_AF_UNIX the port argument 99 is not kept, and the port reads back as 0.
  EXPECT_EQ(os_ipaddr_port(&ip), 0);
  EXPECT_STREQ(os_ipaddr_cstr(&ip, buf, sizeof(buf)), "/run/a:b.sock");
  EXPECT_STREQ(os_ipaddr_cstr_noport(&ip, buf, sizeof(buf)), "/run/a:b.sock");
  // The failed set leaves the earlier unix path in place, as the next print shows.
  EXPECT_EQ(os_ipaddr_set(&ip, "not-an-ip", 1, 0), 0);
  EXPECT_STREQ(os_ipaddr_cstr(&ip, buf, sizeof(buf)), "/run/a:b.sock");
}

TEST(Ipaddr, CopyOfAnEmptyValueIsEmpty) {
  os_ipaddr src = {}, dst = {};
  ASSERT_EQ(os_ipaddr_set(&dst, "192.168.0.7", 22, 0), 1);
  // A null text with a family sets the family but no address.
  ASSERT_EQ(os_ipaddr_ip_cstr_set(&src, nullptr, OS_AF_IPV6), 1);
  os_ipaddr_port_set(&src, 8080);
  // Copying an empty source takes its family and port but drops dst's old address, so dst becomes
  // empty and has no IPv6 value to return.
  os_ipaddr_copy(&dst, &src);
  EXPECT_EQ(os_ipaddr_is_empty(&dst), 1);
  EXPECT_EQ(os_ipaddr_family(&dst), OS_AF_IPV6);
  EXPECT_EQ(os_ipaddr_port(&dst), 8080);
  EXPECT_EQ(os_ipaddr_ipv6(&dst), nullptr);
  ASSERT_EQ(os_ipaddr_set(&src, "fe80::2%4", 1, 0), 1);
  os_ipaddr_copy(&dst, &src);
  // A scoped link-local value copies with its scope, so the two compare equal.
  EXPECT_EQ(os_ipaddr_is_equal(&dst, &src), 1);
}

TEST(Ipaddr, FamilySwitchAndMappedEquality) {
  os_ipaddr a = {}, b = {};
  ASSERT_EQ(os_ipaddr_set(&a, "10.1.2.3", 5, OS_AF_IPV4), 1);
  b = a;
  // Switching an IPv4 value to IPv6 keeps the address, and the IP comparison with the untouched
  // IPv4 copy holds from either side.
  os_ipaddr_family_set(&a, OS_AF_IPV6);
  EXPECT_EQ(os_ipaddr_family(&a), OS_AF_IPV6);
  EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &b), 1);
  EXPECT_EQ(os_ipaddr_ip_is_equal(&b, &a), 1);
  // Taking the IPv4 view of the switched value yields the original bytes and sets the family back
  // to IPv4, as checked below.
  const os_ipv4* v4 = os_ipaddr_ipv4(&a);
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->addr[0], 10);
  EXPECT_EQ(v4->addr[3], 3);
  EXPECT_EQ(os_ipaddr_family(&a), OS_AF_IPV4);
  // A plain IPv6 value has no IPv4 meaning: switching drops the value.
  ASSERT_EQ(os_ipaddr_set(&a, "2001:db8::1", 5, 0), 1);
  os_ipaddr_family_set(&a, OS_AF_IPV4);
  EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
  os_ipaddr_family_set(&a, OS_AF_NONE);
  // Family none reads as the any address.
  EXPECT_EQ(os_ipaddr_ip_is_any(&a), 1);
  os_ipaddr none = {};
  // An empty value may become a unix address; an IP value may not, as the death test below shows.
  os_ipaddr_family_set(&none, OS_AF_UNIX);
  EXPECT_EQ(os_ipaddr_family(&none), OS_AF_UNIX);
  EXPECT_EQ(os_ipaddr_ip_bin_set(&a, "\x7f\0\0\1", 4, OS_AF_IPV4), 1);
  EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), 1);
  // Four bytes are accepted for IPv4 but refused with 0 for IPv6.
  EXPECT_EQ(os_ipaddr_ip_bin_set(&a, "\x7f\0\0\1", 4, OS_AF_IPV6), 0);
}

TEST(IpaddrDeath, IpValueCannotBecomeUnix) {
  os_ipaddr a = {};
  ASSERT_EQ(os_ipaddr_set(&a, "10.0.0.1", 1, 0), 1);
  // EXPECT_DEATH runs the call in a child process and matches 'assert failed' in what it prints as
  // it stops.
  EXPECT_DEATH(os_ipaddr_family_set(&a, OS_AF_UNIX), "assert failed");
}

TEST(Unixaddr, LongPathIsCut) {
  os_unixaddr u = {};
  const std::string p(108, 'p');
  // With flag 1 the path is marked abstract, and the 108-character path is cut to 107 characters,
  // with 0 returned for the cut.
  EXPECT_EQ(os_unixaddr_cstr_set(&u, p.c_str(), 1), 0);
  EXPECT_EQ(strlen(u.path), 107u);
  EXPECT_EQ(os_unixaddr_is_abstract(&u), 1);
  os_unixaddr v = {};
  EXPECT_EQ(os_unixaddr_cstr_set(&v, p.substr(1).c_str(), 0), 1);
  // The cut abstract path compares equal to the same 107 characters set with flag 0.
  EXPECT_EQ(os_unixaddr_is_equal(&u, &v), 1);
  char small[16];
  stderr_capture cap;
  // A 16-byte buffer is below OS_UNIXADDR_CSTR_MAXN, so the print returns null and a soft
  // assertion naming the size check goes to stderr.
  EXPECT_EQ(os_unixaddr_cstr(&u, small, sizeof(small)), nullptr);
  EXPECT_NE(cap.text().find("maxn >= OS_UNIXADDR_CSTR_MAXN"), std::string::npos);
}

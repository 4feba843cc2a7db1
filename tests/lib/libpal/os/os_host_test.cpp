/*
 * Checks the host-identity functions against the system's own tools. MAC numbers are compared with
 * what python reads from /sys/class/net and with what `ip -o link` shows. The host id and its text
 * are compared with the first such MAC, and the min and max ids with the sorted set. The hostname,
 * active IPv4 address and host digest are checked against hostname(1), `ip -o -4 addr` and
 * hashlib's MD5. The helpers reduce command output to non-empty lines and numbers to lowercase hex
 * without leading zeros, so results compare as plain strings.
 */
#include "libpal/os/os_host.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/test_util.h"

namespace {

// The MAC addresses of /sys/class/net in listing order, as python reads
// them, leaving out those with an all-zero vendor part.
const char* kSysMacs = R"(
import os
for n in os.listdir('/sys/class/net'):
    try:
        t = open('/sys/class/net/%s/address' % n).readline().strip()
        v = int(t.replace(':', ''), 16)
    except (OSError, ValueError):
        continue
    if v >> 24:
        print('%x' % v)
)";

// Splits on newlines and drops empty lines, so a trailing newline or python's blank first line
// adds no entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

std::string hex(uint64_t v) {
  char buf[32];
  // %llx gives lowercase hex without leading zeros, e.g. 0x02fc00000001 becomes "2fc00000001", the
  // same form as python's '%x'.
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// MACs that `ip -o link` reports, as hex numbers.
std::set<std::string> ip_link_macs() {
  // grep keeps each "link/<type> <mac>" pair, awk takes the MAC, tr drops the colons and sed
  // strips leading zeros, turning an all-zero address into "0"; 02:fc:00:00:00:01 becomes
  // 2fc00000001.
  const std::string cmd =
      "ip -o link | grep -o 'link/[a-z]* [0-9a-f:]*' | awk '{print $2}' | tr -d : | sed 's/^0*//; s/^$/0/'";
  auto l = lines(run_shell(cmd));
  return {l.begin(), l.end()};
}

}  // namespace

TEST(OsHost, MacToNumber) {
  // Eight bytes so lengths 6 and 8 can both be read: length 8 is expected to use only the first
  // six bytes, while lengths 5 and 9 give 0.
  const uint8_t b[8] = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01, 0xaa, 0xbb};
  EXPECT_EQ(os_mac_to_u64(b, 6), 0x02fc00000001ull);
  EXPECT_EQ(os_mac_to_u64(b, 8), 0x02fc00000001ull);
  EXPECT_EQ(os_mac_to_u64(b, 5), 0u);
  EXPECT_EQ(os_mac_to_u64(b, 9), 0u);
  uint8_t m[6];
  ASSERT_EQ(os_mac_parse("ae:4b:0b:85:e9:7a", m), 0);
  EXPECT_EQ(os_mac_to_u64(m, 6), 0xae4b0b85e97aull);
  EXPECT_EQ(os_mac_parse("not a mac", m), -1);
}

TEST(OsHost, HostIdIsTheFirstListedMac) {
  const auto want = lines(run_python(kSysMacs));
  const auto from_ip = ip_link_macs();
  pl_u64_array* list = os_mac_list();
  ASSERT_NE(list, nullptr);
  // Count and order must match python's listing, including its skipping of addresses whose first
  // three bytes are all zero.
  ASSERT_EQ(list->count, static_cast<int>(want.size()));
  for (int i = 0; i < list->count; i++) {
    EXPECT_EQ(hex(list->items[i]), want[i]);
    EXPECT_EQ(from_ip.count(want[i]), 1u) << want[i] << " not shown by ip -o link";
  }
  pl_u64_array_free(list);
  // With no usable MAC the host id is expected to be 0 and its text "0".
  if (want.empty()) {
    EXPECT_EQ(os_get_hostid(), 0u);
    EXPECT_STREQ(os_get_hostid_text(), "0");
    return;
  }
  EXPECT_EQ(hex(os_get_hostid()), want.front());
  EXPECT_EQ(std::string(os_get_hostid_text()), want.front());
  std::set<uint64_t> sorted;
  // Parsed back to numbers so the min and max are compared numerically, not as strings.
  for (const auto& w : want) sorted.insert(std::stoull(w, nullptr, 16));
  EXPECT_EQ(os_get_hostid_min(), *sorted.begin());
  EXPECT_EQ(os_get_hostid_max(), *sorted.rbegin());
}

TEST(OsHost, InterfaceTableMacsAreRealAdapters) {
  const auto from_ip = ip_link_macs();
  pl_u64_array* list = os_mac_get_all2();
  if (!list) GTEST_SKIP() << "no interface with an IPv4 address";
  for (int i = 0; i < list->count; i++) EXPECT_EQ(from_ip.count(hex(list->items[i])), 1u);
  pl_u64_array_free(list);
}

TEST(OsHost, HostnameAgreesWithHostname) {
  char name[256];
  os_get_hostname(name, sizeof name);
  std::string want = run_shell("hostname");
  // Drops the newline hostname prints; an empty name or "(none)" is expected to appear as "none".
  want.pop_back();
  if (want.empty() || want == "(none)") want = "none";
  EXPECT_EQ(std::string(name), want);
}

TEST(OsHost, ActiveIpIsAnIpv4AddressOfThisMachine) {
  // Takes each non-loopback IPv4 address without its prefix length; `|| true` keeps the pipeline's
  // status zero when grep matches nothing.
  const auto addrs =
      lines(run_shell("ip -o -4 addr | awk '{print $4}' | cut -d/ -f1 | grep -vx 127.0.0.1 || true"));
  char ip[64];
  const int rc = os_adapter_get_active_ip(ip, sizeof ip);
  // With no such address the call must fail with -1.
  if (addrs.empty()) {
    EXPECT_EQ(rc, -1);
    return;
  }
  ASSERT_EQ(rc, 0);
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), std::string(ip)), addrs.end()) << ip;
}

TEST(OsHost, HostDigestAgreesWithHashlib) {
  // The expected value is md5("job 7\t" + md5(host id text) in hex), built by python with the
  // library's own host id text.
  const std::string want = run_python(
      "import hashlib\n"
      "h = hashlib.md5(b'" +
      std::string(os_get_hostid_text()) +
      "').hexdigest()\n"
      "print(hashlib.md5(('job 7\\t' + h).encode()).hexdigest(), end='')\n");
  EXPECT_EQ(std::string(os_host_digest("job 7")), want);
}

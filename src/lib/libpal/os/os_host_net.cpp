// MAC addresses from the socket interface table and interface addresses
// through getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libpal/network/ipv4.h"
#include "libpal/os/os_host.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

// Closes the socket on every way out.
struct sock_guard {
  // -1 when socket failed, so the destructor closes nothing.
  int fd;
  ~sock_guard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Asks the kernel for its interface table through SIOCGIFCONF. An interface is kept only when it
// is up, answers SIOCGIFADDR and SIOCGIFHWADDR, and has a hardware address whose first three bytes
// are not all zero. Returns null on a socket or table error and when the table is empty.
pl_u64_array* os_mac_get_all2() {
  sock_guard s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    LOG_ERRNO("socket error: ");
    return nullptr;
  }
  // The 512-byte buffer is aligned for an ifreq array; only as many entries as fit in it are
  // returned by the kernel.
  alignas(ifreq) char buf[512];
  ifconf ifc{};
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (ioctl(s.fd, SIOCGIFCONF, &ifc) != 0) {
    LOG_ERRNO("ioctl: SIOCGIFCONF error: ");
    return nullptr;
  }
  // The kernel rewrites ifc_len to the bytes it filled, so this division gives the entry count.
  const int n = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
  if (n < 1) return nullptr;
  LOG_VERB("interface num is intrface=%d\n", n);
  pl_u64_array* list = pl_u64_array_new(0);
  if (!list) return nullptr;
  const ifreq* table = ifc.ifc_req;
  // The table is walked from its last entry to its first, so the list comes out in the reverse of
  // table order.
  for (int i = n - 1; i >= 0; i--) {
    ifreq req{};
    // A fresh ifreq per interface: each ioctl below overwrites the union that follows the name,
    // and the name is forced to end in NUL.
    memcpy(req.ifr_name, table[i].ifr_name, sizeof req.ifr_name);
    req.ifr_name[sizeof req.ifr_name - 1] = '\0';
    LOG_VERB("net device %s\n", req.ifr_name);
    if (ioctl(s.fd, SIOCGIFFLAGS, &req) != 0) {
      PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "ioctl %s SIOCGIFFLAGS error: ", req.ifr_name);
      continue;
    }
    if (!(req.ifr_flags & IFF_UP)) {
      LOG_VERB("interface status is DOWN\n");
      continue;
    }
    LOG_VERB("interface status is UP\n");
    // An interface without an IPv4 address fails here and is skipped even when it has a hardware
    // address; the address is only logged.
    if (ioctl(s.fd, SIOCGIFADDR, &req) != 0) {
      PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "ioctl %s SIOCGIFADDR error: ", req.ifr_name);
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "";
    sockaddr_in sin{};
    // Copied out instead of cast, since ifr_addr is a generic sockaddr.
    memcpy(&sin, &req.ifr_addr, sizeof sin);
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
    LOG_VERB("ip=%s\n", ip);
    if (ioctl(s.fd, SIOCGIFHWADDR, &req) != 0) {
      PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "ioctl %s SIOCGIFHWADDR error: ", req.ifr_name);
      continue;
    }
    const auto* hw = reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data);
    LOG_VERB("%02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    const uint64_t v = os_mac_to_u64(hw, 6);
    // This is the same vendor-part test as in os_host.cpp; a failed push_back is not reported.
    if ((v >> 24) != 0) pl_u64_array_push_back(list, v);
  }
  return list;
}

// Numeric host text of an IPv4 or IPv6 entry; false when it has none.
static bool addr_text(const ifaddrs* ifa, char* host, size_t size) {
  // Entries without an address, or of any family other than IPv4 and IPv6, give false.
  if (!ifa->ifa_addr) return false;
  const int family = ifa->ifa_addr->sa_family;
  if (family != AF_INET && family != AF_INET6) return false;
  // getnameinfo is given the exact structure size for the family.
  const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const int rc =
      getnameinfo(ifa->ifa_addr, len, host, static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    LOG_ERR("getnameinfo() failed: %s\n", gai_strerror(rc));
    return false;
  }
  return true;
}

int os_adapter_get_active_ip(char* out, size_t size) {
  if (!out || !size) return -1;
  // Emptied first, so out is an empty text whenever no address is found.
  out[0] = '\0';
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    LOG_ERRNO("getifaddrs error: ");
    return -1;
  }
  int rc = -1;
  for (const ifaddrs* ifa = all; ifa; ifa = ifa->ifa_next) {
    char host[NI_MAXHOST];
    if (!addr_text(ifa, host, sizeof host)) continue;
    if (strcmp(host, "127.0.0.1") == 0 || !os_ipv4_cstr_check(host)) continue;
    if (str_safecopy(out, size, host) == 0) rc = 0;
    break;
  }
  freeifaddrs(all);
  return rc;
}

int os_adapter_show() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    LOG_ERRNO("getifaddrs error: ");
    return -1;
  }
  for (const ifaddrs* ifa = all; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    const int family = ifa->ifa_addr->sa_family;
    const char* name = family == AF_PACKET  ? "AF_PACKET"
                       : family == AF_INET  ? "AF_INET"
                       : family == AF_INET6 ? "AF_INET6"
                                            : "???";
    printf("%-8s %s (%d)\n", ifa->ifa_name, name, family);
    char host[NI_MAXHOST];
    if (addr_text(ifa, host, sizeof host)) printf("\t\taddress: <%s>\n", host);
  }
  freeifaddrs(all);
  return 0;
}

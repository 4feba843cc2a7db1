/*
 * Converts between os_ipaddr values and the system's sockaddr_in, sockaddr_in6 and sockaddr_un
 * layouts in a caller's buffer of OS_SOCKADDR_MAXN bytes. Load fills the buffer from an os_ipaddr
 * and returns the length to hand to the system call. Save reads a buffer the system filled back
 * into an os_ipaddr. Both return 0 for a family they do not handle. An IPv6 scope id crosses in
 * either direction only for link-local addresses.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "libpal/network/ipaddr.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_socket.h"

// Every caller sizes its address buffer by OS_SOCKADDR_MAXN, so that constant has to hold any
// address the system can return.
static_assert(sizeof(sockaddr_storage) <= OS_SOCKADDR_MAXN, "address buffer too small");

namespace {
// Only link-local unicast and link-local multicast keep their scope id; every other IPv6 address
// loads and saves with scope 0.
bool v6_keeps_scope(const os_ipv6* v6) { return os_ipv6_is_linklocal(v6) || os_ipv6_is_mc_linklocal(v6); }
}  // namespace

int os_sockaddr_load(void* sa, const os_ipaddr* addr) {
  CHK_ASSERT(sa && addr, 0);
  // Zeroing the whole buffer leaves the address at the wildcard when it is empty, and leaves a
  // terminating zero after a unix path.
  memset(sa, 0, OS_SOCKADDR_MAXN);
  // An empty address sets only family and port, e.g. port 8080 with no address binds to every
  // interface.
  const bool set = !os_ipaddr_ip_is_empty(addr);
  switch (os_ipaddr_family(addr)) {
    case OS_AF_IPV4: {
      auto* in = static_cast<sockaddr_in*>(sa);
      in->sin_family = AF_INET;
      in->sin_port = htons(addr->port);
      if (set) memcpy(&in->sin_addr, addr->addr.ipv4.addr, 4);
      return sizeof(sockaddr_in);
    }
    case OS_AF_IPV6: {
      auto* in6 = static_cast<sockaddr_in6*>(sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(addr->port);
      if (set) {
        memcpy(&in6->sin6_addr, addr->addr.ipv6.addr, 16);
        if (v6_keeps_scope(&addr->addr.ipv6)) in6->sin6_scope_id = addr->addr.ipv6.scope_id;
      }
      return sizeof(sockaddr_in6);
    }
    case OS_AF_UNIX: {
      auto* addru = static_cast<sockaddr_un*>(sa);
      addru->sun_family = AF_UNIX;
      const os_unixaddr& un = addr->addr.un;
      const size_t n = strnlen(un.path, sizeof(un.path));
      // An abstract name starts with a zero byte, which sun_path[0] already is after the memset,
      // so the name goes from byte 1 with one byte less room; both asserts leave at least one zero
      // byte at the end.
      if (un.abstract) {
        CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
        memcpy(addru->sun_path + 1, un.path, n);
      } else {
        CHK_ASSERT(n < sizeof(addru->sun_path), 0);
        memcpy(addru->sun_path, un.path, n);
      }
      return sizeof(sockaddr_un);
    }
    default:
      return 0;
  }
}

int os_sockaddr_save(os_ipaddr* addr, const void* sa) {
  CHK_ASSERT(sa && addr, 0);
  // Clearing first means an unknown family returns 0 with addr empty rather than holding a
  // previous value.
  os_ipaddr_clear(addr);
  const auto* base = static_cast<const sockaddr*>(sa);
  switch (base->sa_family) {
    case AF_INET: {
      const auto* in = static_cast<const sockaddr_in*>(sa);
      os_ipaddr_ip_bin_set(addr, &in->sin_addr, 4, OS_AF_IPV4);
      os_ipaddr_port_set(addr, ntohs(in->sin_port));
      return sizeof(sockaddr_in);
    }
    case AF_INET6: {
      const auto* in6 = static_cast<const sockaddr_in6*>(sa);
      os_ipv6 v6{};
      memcpy(v6.addr, &in6->sin6_addr, 16);
      v6.scope_id = v6_keeps_scope(&v6) ? in6->sin6_scope_id : 0;
      os_ipaddr_ipv6_set(addr, &v6);
      os_ipaddr_port_set(addr, ntohs(in6->sin6_port));
      return sizeof(sockaddr_in6);
    }
    case AF_UNIX: {
      const auto* addru = static_cast<const sockaddr_un*>(sa);
      // A path whose first byte is zero and second is not is abstract; an all-zero path, as an
      // unnamed socket reports, is taken as a regular path of length 0.
      const bool abstract = addru->sun_path[0] == '\0' && addru->sun_path[1] != '\0';
      const char* path = abstract ? addru->sun_path + 1 : addru->sun_path;
      const size_t room = abstract ? sizeof(addru->sun_path) - 1 : sizeof(addru->sun_path);
      // strnlen stops at room, so a name that fills the field with no zero gives n == room, the
      // assert fails and 0 is returned.
      const size_t n = strnlen(path, room);
      if (abstract) {
        CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
      } else {
        CHK_ASSERT(n < sizeof(addru->sun_path), 0);
      }
      // The name is copied into a zeroed local so the text handed on is always terminated.
      char text[sizeof(addru->sun_path)] = {};
      memcpy(text, path, n);
      os_ipaddr_unix_set_cstr(addr, text, abstract ? 1 : 0);
      return sizeof(sockaddr_un);
    }
    default:
      return 0;
  }
}

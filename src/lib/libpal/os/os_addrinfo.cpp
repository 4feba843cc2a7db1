/*
 * Connects os_ipaddr values to the system resolver. os_addrinfo_list runs getaddrinfo and converts
 * each answer with from_sockaddr, and os_addrinfo_addr wraps it to take a single answer.
 * os_addrinfo_name builds a socket address with to_sockaddr and passes it to getnameinfo. Only
 * IPv4 and IPv6 values cross this boundary.
 */
#include "libpal/os/os_addrinfo.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "libpal/network/ipaddr.h"
#include "libpal/os/os_assert.h"

namespace {
// Answers of any other family leave addr cleared, and the list then skips them. Ports arrive in
// network order and are stored in host order.
void from_sockaddr(const struct sockaddr* sa, os_ipaddr* addr) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    os_ipaddr_ip_bin_set(addr, &in->sin_addr, 4, OS_AF_IPV4);
    os_ipaddr_port_set(addr, ntohs(in->sin_port));
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    os_ipv6 v6{};
    v6.scope_id = in6->sin6_scope_id;
    memcpy(v6.addr, &in6->sin6_addr, 16);
    os_ipaddr_ipv6_set(addr, &v6);
    os_ipaddr_port_set(addr, ntohs(in6->sin6_port));
  }
}

// Returns the length to pass along with ss, or 0 for unset, none-family or unix values. The zero
// fill keeps unused fields such as the IPv6 flow info at 0.
socklen_t to_sockaddr(const os_ipaddr* addr, struct sockaddr_storage* ss) {
  memset(ss, 0, sizeof(*ss));
  if (os_ipaddr_is_empty(addr)) return 0;
  if (os_ipaddr_family(addr) == OS_AF_IPV4) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(os_ipaddr_port(addr));
    memcpy(&in->sin_addr, addr->addr.ipv4.addr, 4);
    return sizeof(*in);
  }
  if (os_ipaddr_family(addr) == OS_AF_IPV6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(os_ipaddr_port(addr));
    in6->sin6_scope_id = addr->addr.ipv6.scope_id;
    memcpy(&in6->sin6_addr, addr->addr.ipv6.addr, 16);
    return sizeof(*in6);
  }
  return 0;
}
}  // namespace

int os_addrinfo_list(const char* name, const char* service, int family, int stream, os_ipaddr* addrs,
                     int max) {
  CHK_ASSERT((name || service) && addrs && max > 0, EAI_FAIL);
  struct addrinfo hints {};
  // Family none or unix asks for both IP families.
  hints.ai_family = family == OS_AF_IPV4 ? AF_INET : family == OS_AF_IPV6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  struct addrinfo* answers = nullptr;
  const int r = getaddrinfo(name, service, &hints, &answers);
  if (r != 0) return r;
  // Frees the answer list on every return after getaddrinfo succeeds.
  struct AnswerFree {
    struct addrinfo* a;
    ~AnswerFree() { freeaddrinfo(a); }
  } guard{answers};
  int count = 0;
  for (const struct addrinfo* answer = answers; answer && count < max; answer = answer->ai_next) {
    // An answer without an address ends the walk and returns the count stored so far, or
    // EAI_NONAME if there is none.
    CHK_ASSERT(answer && answer->ai_addr, count ? count : EAI_NONAME);
    os_ipaddr_clear(&addrs[count]);
    from_sockaddr(answer->ai_addr, &addrs[count]);
    // The slot is reused after a skipped answer, so the usable entries sit together at the front
    // of addrs.
    if (!os_ipaddr_is_empty(&addrs[count])) ++count;
  }
  return count ? count : EAI_NONAME;
}

int os_addrinfo_addr(const char* name, os_ipaddr* addr) {
  CHK_ASSERT(name && addr, 0);
  char service[8];
  const uint16_t port = os_ipaddr_port(addr);
  // A port of at most 65535 fits the eight-byte buffer with its terminator. Port 0 passes no
  // service.
  if (port) snprintf(service, sizeof(service), "%u", port);
  os_ipaddr found;
  // The answer replaces addr, family and port included.
  if (os_addrinfo_list(name, port ? service : nullptr, os_ipaddr_family(addr), 1, &found, 1) != 1) return 0;
  os_ipaddr_copy(addr, &found);
  return 1;
}

char* os_addrinfo_name(const os_ipaddr* addr, char* name, size_t maxn) {
  CHK_ASSERT(addr && name && maxn, nullptr);
  struct sockaddr_storage ss;
  const socklen_t saddrlen = to_sockaddr(addr, &ss);
  // Unix, unset and none-family values fail here with null.
  CHK_ASSERT(saddrlen, nullptr);
  // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric form when no name exists,
  // and name is then emptied.
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), saddrlen, name, static_cast<socklen_t>(maxn),
                  nullptr, 0, NI_NAMEREQD) != 0) {
    name[0] = '\0';
    return nullptr;
  }
  return name;
}

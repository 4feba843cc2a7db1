/*
 * Implements the os_ipaddr value: one kind byte holds the family in bits 1 and up and a set bit in
 * bit 0, and most functions read and write it through the helpers below. The address part is a
 * union, so only the member named by the family has meaning. Moves between IPv4 and IPv6 rewrite
 * the union in place through the IPv4-mapped form ::ffff:a.b.c.d. Setters parse text or raw bytes
 * into locals and change the value only on success. The text forms add brackets for IPv6 and a
 * port.
 */
#include "libpal/network/ipaddr.h"

#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {
// The family sits above bit 0: kind 5 (binary 101) gives family 2, IPv6, with the value set.
int family_of(const os_ipaddr* ip) { return ip->kind >> 1; }
// Bit 0 alone. An unset value can still carry a family: kind 2 is IPv4 with no address.
bool is_set(const os_ipaddr* ip) { return (ip->kind & 1) != 0; }
// Packs both parts: family 3, set, gives (3 << 1) | 1 = 7.
void set_kind(os_ipaddr* ip, int family, bool set) {
  ip->kind = static_cast<uint8_t>((family << 1) | (set ? 1 : 0));
}
// Bytes 0-9 become zero, bytes 10 and 11 become 0xFF and the IPv4 bytes go in 12-15. The memset
// also zeroes scope_id, so a mapped value never carries a scope.
void mapped_from_ipv4(const os_ipv4& v4, os_ipv6* out) {
  memset(out, 0, sizeof(*out));
  out->addr[10] = out->addr[11] = 0xFF;
  memcpy(out->addr + 12, v4.addr, 4);
}
}  // namespace

// Gives kind 0 (family none, unset) and port 0. The union bytes stay as they were, which is why
// readers test the set bit before using them.
void os_ipaddr_clear(os_ipaddr* ip) {
  CHK_ASSERT(ip);
  ip->kind = 0;
  ip->port = 0;
}

// Drops only bit 0 and keeps family and port, so an IPv6 value becomes IPv6 with no address.
void os_ipaddr_ip_clear(os_ipaddr* ip) {
  CHK_ASSERT(ip);
  ip->kind &= static_cast<uint8_t>(~1u);
}

// A self-copy returns at once. For a set IPv4 source only kind, port and the four IPv4 bytes are
// copied; other set families copy the whole struct.
void os_ipaddr_copy(os_ipaddr* dst, const os_ipaddr* src) {
  CHK_ASSERT(dst && src);
  if (dst == src) return;
  if (!is_set(src)) {
    // The destination's old bytes must not come back as a value of the
    // source's family.
    set_kind(dst, family_of(src), false);
    dst->port = src->port;
  } else if (family_of(src) == OS_AF_IPV4) {
    dst->kind = src->kind;
    dst->port = src->port;
    dst->addr.ipv4 = src->addr.ipv4;
  } else {
    *dst = *src;
  }
}

int os_ipaddr_is_empty(const os_ipaddr* ip) {
  CHK_ASSERT(ip, 1);
  return is_set(ip) ? 0 : 1;
}

int os_ipaddr_ip_is_empty(const os_ipaddr* ip) { return os_ipaddr_is_empty(ip); }

// An unset value counts as any. Unix and none-family values never do.
int os_ipaddr_ip_is_any(const os_ipaddr* ip) {
  CHK_ASSERT(ip, 1);
  if (!is_set(ip)) return 1;
  switch (family_of(ip)) {
    case OS_AF_IPV4:
      return os_ipv4_is_any(&ip->addr.ipv4);
    case OS_AF_IPV6:
      return os_ipv6_is_any(&ip->addr.ipv6);
    default:
      return 0;
  }
}

// Unset, unix and none-family values give 0.
int os_ipaddr_ip_is_loopback(const os_ipaddr* ip) {
  CHK_ASSERT(ip, 0);
  if (!is_set(ip)) return 0;
  switch (family_of(ip)) {
    case OS_AF_IPV4:
      return os_ipv4_is_loopback(&ip->addr.ipv4);
    case OS_AF_IPV6:
      return os_ipv6_is_loopback(&ip->addr.ipv6);
    default:
      return 0;
  }
}

// Two unset values are equal whatever their families. One unset and one set value are not equal.
int os_ipaddr_ip_is_equal(const os_ipaddr* ip, const os_ipaddr* other) {
  CHK_ASSERT(ip && other, 0);
  if (!is_set(ip) || !is_set(other)) return !is_set(ip) && !is_set(other) ? 1 : 0;
  const int fa = family_of(ip), fb = family_of(other);
  // A family above 3 means kind was written outside these helpers, and the process stops.
  OS_ASSERT(fa <= OS_AF_UNIX && fb <= OS_AF_UNIX);
  if (fa == OS_AF_IPV4 && fb == OS_AF_IPV4) return os_ipv4_is_equal(&ip->addr.ipv4, &other->addr.ipv4);
  if (fa == OS_AF_IPV6 && fb == OS_AF_IPV6) return os_ipv6_is_equal(&ip->addr.ipv6, &other->addr.ipv6);
  if (fa == OS_AF_UNIX && fb == OS_AF_UNIX) return os_unixaddr_is_equal(&ip->addr.un, &other->addr.un);
  if ((fa == OS_AF_IPV4 && fb == OS_AF_IPV6) || (fa == OS_AF_IPV6 && fb == OS_AF_IPV4)) {
    const os_ipv4& v4 = fa == OS_AF_IPV4 ? ip->addr.ipv4 : other->addr.ipv4;
    const os_ipv6& v6 = fa == OS_AF_IPV6 ? ip->addr.ipv6 : other->addr.ipv6;
    os_ipv4 m;
    return os_ipaddr_ipv6_to_ipv4(&v6, &m) && os_ipv4_is_equal(&m, &v4) ? 1 : 0;
  }
  return 0;
}

// Two unset values with the same port count as equal here.
int os_ipaddr_is_equal(const os_ipaddr* ip, const os_ipaddr* other) {
  CHK_ASSERT(ip && other, 0);
  return ip->port == other->port && os_ipaddr_ip_is_equal(ip, other) ? 1 : 0;
}

int os_ipaddr_family(const os_ipaddr* ip) {
  CHK_ASSERT(ip, 0);
  return family_of(ip);
}

// A call with the same family returns at once. The set bit survives only when the value converts:
// IPv4 to IPv6 always does, IPv6 to IPv4 only in mapped form. A move to family none always clears
// it.
void os_ipaddr_family_set(os_ipaddr* ip, int family) {
  CHK_ASSERT(ip);
  CHK_ASSERT(family >= OS_AF_NONE && family <= OS_AF_UNIX);
  const int old = family_of(ip);
  if (old == family) return;
  const bool old_ip = old == OS_AF_IPV4 || old == OS_AF_IPV6;
  const bool new_ip = family == OS_AF_IPV4 || family == OS_AF_IPV6;
  // IP to unix or unix to IP has no conversion and stops the process. Moves to or from none are
  // allowed.
  OS_ASSERT(!(old_ip && family == OS_AF_UNIX) && !(old == OS_AF_UNIX && new_ip));
  bool set = is_set(ip) && family != OS_AF_NONE;
  if (set && old == OS_AF_IPV4 && family == OS_AF_IPV6) {
    const os_ipv4 v4 = ip->addr.ipv4;
    mapped_from_ipv4(v4, &ip->addr.ipv6);
  } else if (set && old == OS_AF_IPV6 && family == OS_AF_IPV4) {
    // Only an IPv4-mapped value has an IPv4 meaning; any other would leave
    // unrelated bytes marked as set.
    os_ipv4 v4;
    set = os_ipaddr_ipv6_to_ipv4(&ip->addr.ipv6, &v4) != 0;
    if (set) ip->addr.ipv4 = v4;
  }
  set_kind(ip, family, set);
}

uint16_t os_ipaddr_port(const os_ipaddr* ip) {
  CHK_ASSERT(ip, 0);
  return ip->port;
}

void os_ipaddr_port_set(os_ipaddr* ip, uint16_t port) {
  CHK_ASSERT(ip);
  ip->port = port;
}

// A null ipv4 clears only the set bit, so family and port stay.
void os_ipaddr_ipv4_set(os_ipaddr* ip, const os_ipv4* ipv4) {
  CHK_ASSERT(ip);
  if (!ipv4) {
    os_ipaddr_ip_clear(ip);
    return;
  }
  ip->addr.ipv4 = *ipv4;
  set_kind(ip, OS_AF_IPV4, true);
}

// Unlike the IPv4 setter, a null ipv6 fails the check and leaves ip untouched.
void os_ipaddr_ipv6_set(os_ipaddr* ip, const os_ipv6* ipv6) {
  CHK_ASSERT(ip && ipv6);
  ip->addr.ipv6 = *ipv6;
  set_kind(ip, OS_AF_IPV6, true);
}

void os_ipaddr_unix_set(os_ipaddr* ip, const os_unixaddr* un) {
  CHK_ASSERT(ip && un);
  ip->addr.un = *un;
  set_kind(ip, OS_AF_UNIX, true);
}

// The path is parsed into a zeroed local, so a failed parse leaves ip as it was. The port is
// forced to 0 only after success.
int os_ipaddr_unix_set_cstr(os_ipaddr* ip, const char* path, int abstract) {
  CHK_ASSERT(ip && path, 0);
  os_unixaddr un = {};
  if (!os_unixaddr_cstr_set(&un, path, abstract)) return 0;
  os_ipaddr_unix_set(ip, &un);
  ip->port = 0;
  return 1;
}

// The union member is chosen by the other's family, and kind is copied last. A none-family other
// copies no bytes but still passes on its kind byte as it stands. The port is never touched.
void os_ipaddr_ip_set(os_ipaddr* ip, const os_ipaddr* other) {
  CHK_ASSERT(ip);
  if (!other) {
    os_ipaddr_ip_clear(ip);
    return;
  }
  const int fam = family_of(other);
  OS_ASSERT(fam <= OS_AF_UNIX);
  switch (fam) {
    case OS_AF_IPV4:
      ip->addr.ipv4 = other->addr.ipv4;
      break;
    case OS_AF_IPV6:
      ip->addr.ipv6 = other->addr.ipv6;
      break;
    case OS_AF_UNIX:
      ip->addr.un = other->addr.un;
      break;
    default:
      break;
  }
  ip->kind = other->kind;
}

// Bytes 0-9 must be zero and bytes 10-11 must be 0xFF. For example ::ffff:c000:0201 gives
// 192.0.2.1. scope_id is ignored.
int os_ipaddr_ipv6_to_ipv4(const os_ipv6* ipv6, os_ipv4* ipv4) {
  OS_ASSERT(ipv6 && ipv4);
  for (int i = 0; i < 10; ++i) {
    if (ipv6->addr[i]) return 0;
  }
  if (ipv6->addr[10] != 0xFF || ipv6->addr[11] != 0xFF) return 0;
  memcpy(ipv4->addr, ipv6->addr + 12, 4);
  return 1;
}

// A mapped IPv6 value is rewritten in place to IPv4, family included, so later reads see IPv4. A
// non-mapped IPv6, unix or unset value gives null and stays unchanged.
os_ipv4* os_ipaddr_ipv4(os_ipaddr* ip) {
  CHK_ASSERT(ip, nullptr);
  const int fam = family_of(ip);
  OS_ASSERT(fam <= OS_AF_UNIX);
  if (!is_set(ip)) return nullptr;
  if (fam == OS_AF_IPV4) return &ip->addr.ipv4;
  if (fam != OS_AF_IPV6) return nullptr;
  // The conversion goes into a local because the destination overlays the source bytes.
  os_ipv4 v4;
  if (!os_ipaddr_ipv6_to_ipv4(&ip->addr.ipv6, &v4)) return nullptr;
  ip->addr.ipv4 = v4;
  set_kind(ip, OS_AF_IPV4, true);
  return &ip->addr.ipv4;
}

// An IPv4 value is rewritten in place to its mapped form with family IPv6 and scope 0. Unix and
// none families give null.
os_ipv6* os_ipaddr_ipv6(os_ipaddr* ip) {
  CHK_ASSERT(ip, nullptr);
  const int fam = family_of(ip);
  OS_ASSERT(fam <= OS_AF_UNIX);
  if (!is_set(ip)) return nullptr;
  if (fam == OS_AF_IPV6) return &ip->addr.ipv6;
  if (fam != OS_AF_IPV4) return nullptr;
  const os_ipv4 v4 = ip->addr.ipv4;
  mapped_from_ipv4(v4, &ip->addr.ipv6);
  set_kind(ip, OS_AF_IPV6, true);
  return &ip->addr.ipv6;
}

os_unixaddr* os_ipaddr_unix(os_ipaddr* ip) {
  CHK_ASSERT(ip, nullptr);
  return is_set(ip) && family_of(ip) == OS_AF_UNIX ? &ip->addr.un : nullptr;
}

int os_ipaddr_ip_cstr_set(os_ipaddr* ip, const char* cstr, int family) {
  CHK_ASSERT(ip, 0);
  CHK_ASSERT(family >= OS_AF_NONE && family <= OS_AF_UNIX, 0);
  if (!cstr) {
    set_kind(ip, family, false);
    return 1;
  }
  os_ipv4 v4;
  os_ipv6 v6;
  os_unixaddr un = {};
  if ((family == OS_AF_NONE || family == OS_AF_IPV4) && os_ipv4_cstr_set(&v4, cstr)) {
    ip->addr.ipv4 = v4;
    set_kind(ip, OS_AF_IPV4, true);
  } else if ((family == OS_AF_NONE || family == OS_AF_IPV6) && os_ipv6_cstr_set(&v6, cstr)) {
    ip->addr.ipv6 = v6;
    set_kind(ip, OS_AF_IPV6, true);
  } else if (family == OS_AF_UNIX && os_unixaddr_cstr_set(&un, cstr, 0)) {
    ip->addr.un = un;
    set_kind(ip, OS_AF_UNIX, true);
  } else {
    return 0;
  }
  return 1;
}

// Null bytes set the family, unset, after a range check. Otherwise only 4 bytes with IPv4 or 16
// bytes with IPv6 are accepted; any other pair, unix included, gives 0. IPv6 gets scope 0 because
// raw bytes carry none.
int os_ipaddr_ip_bin_set(os_ipaddr* ip, const void* bin, size_t size, int family) {
  CHK_ASSERT(ip, 0);
  if (!bin) {
    if (family < OS_AF_NONE || family > OS_AF_UNIX) return 0;
    set_kind(ip, family, false);
    return 1;
  }
  if (family == OS_AF_IPV4 && size == 4) {
    memcpy(ip->addr.ipv4.addr, bin, 4);
  } else if (family == OS_AF_IPV6 && size == 16) {
    ip->addr.ipv6.scope_id = 0;
    memcpy(ip->addr.ipv6.addr, bin, 16);
  } else {
    return 0;
  }
  set_kind(ip, family, true);
  return 1;
}

int os_ipaddr_bin_set(os_ipaddr* ip, const void* bin, size_t size, int family) {
  return os_ipaddr_ip_bin_set(ip, bin, size, family);
}

// The port is written before parsing, so it stays changed even when the parse fails.
int os_ipaddr_set(os_ipaddr* ip, const char* cstr, uint16_t port, int family) {
  CHK_ASSERT(ip, 0);
  ip->port = family == OS_AF_UNIX ? 0 : port;
  return os_ipaddr_ip_cstr_set(ip, cstr, family);
}

char* os_ipaddr_ip_cstr(const os_ipaddr* ip, char* data, size_t maxn) {
  CHK_ASSERT(ip && data, nullptr);
  switch (family_of(ip)) {
    case OS_AF_IPV6:
      OS_ASSERT(maxn >= OS_IPV6_CSTR_MAXN);
      if (!is_set(ip)) return str_safecopy(data, maxn, "::"), data;
      return os_ipv6_cstr(&ip->addr.ipv6, data, maxn);
    case OS_AF_UNIX:
      OS_ASSERT(maxn >= OS_UNIXADDR_CSTR_MAXN);
      if (!is_set(ip)) return static_cast<char*>(memset(data, 0, maxn));
      return os_unixaddr_cstr(&ip->addr.un, data, maxn);
    default:
      OS_ASSERT(maxn >= OS_IPV4_CSTR_MAXN);
      if (!is_set(ip) || family_of(ip) != OS_AF_IPV4) return str_safecopy(data, maxn, "0.0.0.0"), data;
      return os_ipv4_cstr(&ip->addr.ipv4, data, maxn);
  }
}

char* os_ipaddr_cstr(const os_ipaddr* ip, char* data, size_t maxn) {
  CHK_ASSERT(ip && data && maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
  if (!is_set(ip)) {
    str_safecopy(data, maxn, "0.0.0.0:0");
    return data;
  }
  const int fam = family_of(ip);
  if (fam == OS_AF_UNIX) return os_unixaddr_cstr(&ip->addr.un, data, maxn);
  char text[OS_IPV6_CSTR_MAXN];
  os_ipaddr_ip_cstr(ip, text, sizeof(text));
  const bool v6 = fam == OS_AF_IPV6;
  str_sprintf_s(data, maxn, "%s%s%s:%u", v6 ? "[" : "", text, v6 ? "]" : "", ip->port);
  return data;
}

char* os_ipaddr_cstr_noport(const os_ipaddr* ip, char* data, size_t maxn) {
  if (!os_ipaddr_cstr(ip, data, maxn)) return nullptr;
  // A unix path may hold ':' of its own; only the IP forms end in ":port".
  if (is_set(ip) && family_of(ip) == OS_AF_UNIX) return data;
  char* colon = strrchr(data, ':');
  if (colon) *colon = '\0';
  return data;
}

// IPv6 address value: scope id and sixteen bytes in network order, its tests
// and its text forms.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t OS_IPV6_CSTR_MAXN = 60;

struct os_ipv6 {
  uint32_t scope_id;  // meaningful for link-local addresses only
  uint8_t addr[16];
};

void os_ipv6_clear(os_ipv6* ip);  // bytes and scope
int os_ipv6_is_any(const os_ipv6* ip);
int os_ipv6_is_loopback(const os_ipv6* ip);      // ::1
int os_ipv6_is_linklocal(const os_ipv6* ip);     // fe80::/10
int os_ipv6_is_sitelocal(const os_ipv6* ip);     // fec0::/10
int os_ipv6_is_multicast(const os_ipv6* ip);     // ff00::/8
int os_ipv6_is_mc_linklocal(const os_ipv6* ip);  // multicast with scope nibble 2
// Link-local (and link-local multicast) addresses with different scope ids
// are different; otherwise the bytes decide.
int os_ipv6_is_equal(const os_ipv6* ip, const os_ipv6* other);
// All eight groups as "%04x" joined by ':' (never shortened), plus "%<scope>"
// for link-local addresses. maxn at least OS_IPV6_CSTR_MAXN; null on bad
// arguments.
char* os_ipv6_cstr(const os_ipv6* ip, char* data, size_t maxn);
// Parses "::ffff:a.b.c.d", "::a.b.c.d" or eight hex groups with at most one
// "::" and an optional "%<decimal scope>". 1 valid (ip set), 0 invalid (ip
// untouched).
int os_ipv6_cstr_set(os_ipv6* ip, const char* cstr);
int os_ipv6_cstr_check(const char* cstr);

/*
 * Implements the four-byte IPv4 value: byte tests, a dotted-decimal printer and a one-pass parser
 * that the check and subnet helpers reuse.
 */
#include "libpal/network/ipv4.h"

#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

void os_ipv4_clear(os_ipv4* ip) {
  CHK_ASSERT(ip);
  memset(ip, 0, sizeof(*ip));
}

int os_ipv4_is_any(const os_ipv4* ip) {
  CHK_ASSERT(ip, 0);
  return (ip->addr[0] | ip->addr[1] | ip->addr[2] | ip->addr[3]) == 0 ? 1 : 0;
}

int os_ipv4_is_loopback(const os_ipv4* ip) {
  CHK_ASSERT(ip, 0);
  return ip->addr[0] == 0x7F && ip->addr[1] == 0 && ip->addr[2] == 0 && ip->addr[3] == 1 ? 1 : 0;
}

int os_ipv4_is_equal(const os_ipv4* ip, const os_ipv4* other) {
  CHK_ASSERT(ip && other, 0);
  return memcmp(ip->addr, other->addr, sizeof(ip->addr)) == 0 ? 1 : 0;
}

char* os_ipv4_cstr(const os_ipv4* ip, char* data, size_t maxn) {
  CHK_ASSERT(ip && data && maxn >= OS_IPV4_CSTR_MAXN, nullptr);
  str_sprintf_s(data, maxn, "%u.%u.%u.%u", ip->addr[0], ip->addr[1], ip->addr[2], ip->addr[3]);
  return data;
}

int os_ipv4_cstr_set(os_ipv4* ip, const char* cstr) {
  CHK_ASSERT(ip && cstr, 0);
  uint8_t out[4] = {};
  int part = 0;
  unsigned value = 0;
  for (const char* p = cstr;; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) return 0;
    } else if (*p == '.' || *p == '\0') {
      if (part >= 4) return 0;
      out[part++] = static_cast<uint8_t>(value);
      value = 0;
      if (*p == '\0') break;
    } else {
      return 0;
    }
  }
  if (part != 4) return 0;
  memcpy(ip->addr, out, sizeof(out));
  return 1;
}

int os_ipv4_cstr_check(const char* cstr) {
  os_ipv4 ip;
  return os_ipv4_cstr_set(&ip, cstr);
}

int os_ipv4_same_subnet(const char* a, const char* mask, const char* b) {
  os_ipv4 ia, im, ib;
  if (!os_ipv4_cstr_set(&ia, a) || !os_ipv4_cstr_set(&im, mask) || !os_ipv4_cstr_set(&ib, b)) return -1;
  for (int i = 0; i < 4; ++i) {
    if ((ia.addr[i] & im.addr[i]) != (ib.addr[i] & im.addr[i])) return 0;
  }
  return 1;
}

/*
 * Implements the IPv6 value: address-class tests, a fixed-width printer and a parser that first
 * picks one of three text shapes. os_ipv6_cstr_set sends text with a '.' after "::ffff:" or "::"
 * to parse_v4_tail, which reuses the IPv4 parser. All other text goes to parse_groups. Only
 * link-local and link-local multicast addresses let the scope id affect equality and printing.
 */
#include "libpal/network/ipv6.h"

#include <cstring>

#include "libpal/network/ipv4.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decimal scope after '%': digits only, within 32 bits.
bool parse_scope(const char* p, uint32_t* out) {
  // An empty scope fails. The 64-bit sum is checked after each digit, so "4294967296" fails before
  // anything wraps.
  if (*p == '\0') return false;
  uint64_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// An IPv4 tail after "::" or "::ffff:": bytes 12..15 of the result.
bool parse_v4_tail(const char* p, os_ipv6* out, bool mapped) {
  // The memset zeroes the scope too, so the embedded-IPv4 forms never carry one. A '%' suffix
  // makes the IPv4 parse fail.
  os_ipv4 v4;
  if (!os_ipv4_cstr_set(&v4, p)) return false;
  memset(out, 0, sizeof(*out));
  if (mapped) out->addr[10] = out->addr[11] = 0xFF;
  memcpy(out->addr + 12, v4.addr, 4);
  return true;
}

// Only the text side is lowercased, so prefix must be lowercase. A shorter text fails at its
// terminator.
bool has_prefix_nocase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

// Groups before "::" go to head and groups after it go to tail, and tail is right-aligned into the
// last slots. "fe80::1%3" gives head {fe80}, tail {1} and scope 3, that is bytes 0-1 fe 80 and
// bytes 14-15 00 01.
bool parse_groups(const char* p, os_ipv6* out) {
  uint16_t head[8] = {}, tail[8] = {};
  int nhead = 0, ntail = 0;
  bool gap = false;
  if (p[0] == ':') {
    if (p[1] != ':') return false;
    gap = true;
    p += 2;
  }
  while (*p && *p != '%') {
    unsigned v = 0;
    int ndig = 0;
    for (int d; (d = hex_digit(*p)) >= 0; ++p) {
      if (++ndig > 4) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    if (ndig == 0) return false;
    // The count is checked before storing, so neither array goes past eight entries.
    if (nhead + ntail >= 8) return false;
    (gap ? tail[ntail++] : head[nhead++]) = static_cast<uint16_t>(v);
    if (*p == ':') {
      ++p;
      if (*p == ':') {
        if (gap) return false;  // a second "::" or ":::"
        gap = true;
        ++p;
      } else if (*p == '\0' || *p == '%') {
        return false;  // a single trailing ':'
      }
    }
  }
  const int total = nhead + ntail;
  // With "::" at least one zero group must remain, so at most seven groups are allowed; without it
  // exactly eight are needed. "::" alone gives all zeros.
  if (gap ? total > 7 : total != 8) return false;
  uint32_t scope = 0;
  if (*p == '%' && !parse_scope(p + 1, &scope)) return false;
  os_ipv6 r = {};
  r.scope_id = scope;
  for (int i = 0; i < nhead; ++i) {
    r.addr[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    r.addr[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  for (int i = 0; i < ntail; ++i) {
    const int g = 8 - ntail + i;
    r.addr[2 * g] = static_cast<uint8_t>(tail[i] >> 8);
    r.addr[2 * g + 1] = static_cast<uint8_t>(tail[i]);
  }
  *out = r;
  return true;
}
}  // namespace

void os_ipv6_clear(os_ipv6* ip) {
  CHK_ASSERT(ip);
  memset(ip, 0, sizeof(*ip));
}

int os_ipv6_is_any(const os_ipv6* ip) {
  CHK_ASSERT(ip, 0);
  for (uint8_t b : ip->addr) {
    if (b) return 0;
  }
  return 1;
}

int os_ipv6_is_loopback(const os_ipv6* ip) {
  CHK_ASSERT(ip, 0);
  for (int i = 0; i < 15; ++i) {
    if (ip->addr[i]) return 0;
  }
  return ip->addr[15] == 1 ? 1 : 0;
}

int os_ipv6_is_linklocal(const os_ipv6* ip) {
  CHK_ASSERT(ip, 0);
  return ip->addr[0] == 0xFE && (ip->addr[1] & 0xC0) == 0x80 ? 1 : 0;
}

int os_ipv6_is_sitelocal(const os_ipv6* ip) {
  CHK_ASSERT(ip, 0);
  return ip->addr[0] == 0xFE && ip->addr[1] >= 0xC0 ? 1 : 0;
}

int os_ipv6_is_multicast(const os_ipv6* ip) {
  CHK_ASSERT(ip, 0);
  return ip->addr[0] == 0xFF ? 1 : 0;
}

int os_ipv6_is_mc_linklocal(const os_ipv6* ip) {
  CHK_ASSERT(ip, 0);
  return ip->addr[0] == 0xFF && (ip->addr[1] & 0x0F) == 2 ? 1 : 0;
}

namespace {
bool scoped(const os_ipv6* ip) { return os_ipv6_is_linklocal(ip) || os_ipv6_is_mc_linklocal(ip); }
}  // namespace

int os_ipv6_is_equal(const os_ipv6* ip, const os_ipv6* other) {
  CHK_ASSERT(ip && other, 0);
  // Only ip's class is tested. Link-local addresses with equal bytes but different scopes are
  // unequal.
  if (scoped(ip) && ip->scope_id != other->scope_id) return 0;
  return memcmp(ip->addr, other->addr, sizeof(ip->addr)) == 0 ? 1 : 0;
}

// Always prints eight zero-padded groups: ::1 gives 0000:0000:0000:0000:0000:0000:0000:0001, 39
// characters. A scope adds '%' and up to ten digits, which still fits in the 60 bytes of
// OS_IPV6_CSTR_MAXN.
char* os_ipv6_cstr(const os_ipv6* ip, char* data, size_t maxn) {
  CHK_ASSERT(ip && data && maxn >= OS_IPV6_CSTR_MAXN, nullptr);
  data[0] = '\0';
  for (int g = 0; g < 8; ++g) {
    strcat_printf(data, maxn, g ? ":%04x" : "%04x", (ip->addr[2 * g] << 8) | ip->addr[2 * g + 1]);
  }
  if (scoped(ip)) strcat_printf(data, maxn, "%%%u", ip->scope_id);
  return data;
}

int os_ipv6_cstr_set(os_ipv6* ip, const char* cstr) {
  CHK_ASSERT(cstr, 0);
  CHK_ASSERT(ip, 0);
  os_ipv6 r;
  bool ok;
  // "::ffff:" is tested before plain "::" so the 0xFF bytes get set. "::ffff:1" has no '.', so it
  // falls through to group parsing.
  if (has_prefix_nocase(cstr, "::ffff:") && strchr(cstr + 7, '.')) {
    ok = parse_v4_tail(cstr + 7, &r, true);
  } else if (cstr[0] == ':' && cstr[1] == ':' && strchr(cstr + 2, '.')) {
    ok = parse_v4_tail(cstr + 2, &r, false);
  } else {
    ok = parse_groups(cstr, &r);
  }
  if (ok) *ip = r;
  return ok ? 1 : 0;
}

int os_ipv6_cstr_check(const char* cstr) {
  os_ipv6 ip;
  return os_ipv6_cstr_set(&ip, cstr);
}

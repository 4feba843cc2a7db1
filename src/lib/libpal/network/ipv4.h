// IPv4 address value: four bytes in network order, its tests and its dotted
// decimal text form.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t OS_IPV4_CSTR_MAXN = 16;

struct os_ipv4 {
  uint8_t addr[4];
};

void os_ipv4_clear(os_ipv4* ip);
int os_ipv4_is_any(const os_ipv4* ip);       // 0.0.0.0
int os_ipv4_is_loopback(const os_ipv4* ip);  // 127.0.0.1 exactly
int os_ipv4_is_equal(const os_ipv4* ip, const os_ipv4* other);
// "%u.%u.%u.%u" into data (maxn at least OS_IPV4_CSTR_MAXN); null on bad
// arguments.
char* os_ipv4_cstr(const os_ipv4* ip, char* data, size_t maxn);
// Parses dotted decimal text: four parts, each below 256, an empty part
// counting as 0. 1 valid (ip set), 0 invalid (ip untouched).
int os_ipv4_cstr_set(os_ipv4* ip, const char* cstr);
int os_ipv4_cstr_check(const char* cstr);
// 1 when a and b agree in every bit of mask, 0 when not, -1 when a text does
// not parse.
int os_ipv4_same_subnet(const char* a, const char* mask, const char* b);

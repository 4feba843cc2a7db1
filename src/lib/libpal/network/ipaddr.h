// Socket address value: an IPv4, IPv6 or unix-socket address with a port, or
// none. kind = family * 2 + set bit; the set bit says the address part holds
// a value. Families: 0 none, 1 IPv4, 2 IPv6, 3 unix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/network/ipv4.h"
#include "libpal/network/ipv6.h"
#include "libpal/os/os_unixaddr.h"

constexpr size_t OS_IPADDR_CSTR_MAXN = 80;

enum : int { OS_AF_NONE = 0, OS_AF_IPV4 = 1, OS_AF_IPV6 = 2, OS_AF_UNIX = 3 };

struct os_ipaddr {
  uint8_t kind;
  uint16_t port;  // host order
  union {
    os_ipv4 ipv4;
    os_ipv6 ipv6;
    os_unixaddr un;
  } addr;
};

void os_ipaddr_clear(os_ipaddr* ip);     // family none, unset, port 0
void os_ipaddr_ip_clear(os_ipaddr* ip);  // clears the set bit only
// An empty source gives an empty destination of the source's family and
// port; a set source is copied whole.
void os_ipaddr_copy(os_ipaddr* dst, const os_ipaddr* src);
int os_ipaddr_is_empty(const os_ipaddr* ip);
int os_ipaddr_ip_is_empty(const os_ipaddr* ip);
int os_ipaddr_ip_is_any(const os_ipaddr* ip);  // empty, 0.0.0.0 or ::
int os_ipaddr_ip_is_loopback(const os_ipaddr* ip);
// Address parts equal; an IPv4 value equals its IPv4-mapped IPv6 form.
int os_ipaddr_ip_is_equal(const os_ipaddr* ip, const os_ipaddr* other);
int os_ipaddr_is_equal(const os_ipaddr* ip, const os_ipaddr* other);  // and ports

int os_ipaddr_family(const os_ipaddr* ip);
// IPv4 -> IPv6 gives the IPv4-mapped form; IPv6 -> IPv4 keeps a value only
// when it is IPv4-mapped. Switching between unix and an IP family stops the
// process; family 0 clears the set bit.
void os_ipaddr_family_set(os_ipaddr* ip, int family);
uint16_t os_ipaddr_port(const os_ipaddr* ip);
void os_ipaddr_port_set(os_ipaddr* ip, uint16_t port);

void os_ipaddr_ipv4_set(os_ipaddr* ip, const os_ipv4* ipv4);  // null: unset
void os_ipaddr_ipv6_set(os_ipaddr* ip, const os_ipv6* ipv6);
void os_ipaddr_unix_set(os_ipaddr* ip, const os_unixaddr* un);
// Parses a path into a unix value with port 0; 1, or 0 when it is too long.
int os_ipaddr_unix_set_cstr(os_ipaddr* ip, const char* path, int abstract);
// Copies the other's address part (port untouched); null clears the set bit.
void os_ipaddr_ip_set(os_ipaddr* ip, const os_ipaddr* other);

// 1 with the IPv4 bytes when ipv6 is the IPv4-mapped form.
int os_ipaddr_ipv6_to_ipv4(const os_ipv6* ipv6, os_ipv4* ipv4);
// The IPv4 bytes (an IPv4-mapped IPv6 value turns into IPv4 in place), or
// null.
os_ipv4* os_ipaddr_ipv4(os_ipaddr* ip);
// The IPv6 value (an IPv4 value turns into its mapped form in place), or null
// for unix and empty values.
os_ipv6* os_ipaddr_ipv6(os_ipaddr* ip);
os_unixaddr* os_ipaddr_unix(os_ipaddr* ip);

// Sets the address part from text (family 0: IPv4, then IPv6). A null text
// sets the family without a value. 1, or 0 with ip unchanged.
int os_ipaddr_ip_cstr_set(os_ipaddr* ip, const char* cstr, int family);
// 4 bytes with family 1 or 16 with family 2 (scope 0); null bytes set the
// family without a value. 1, or 0 with ip unchanged.
int os_ipaddr_ip_bin_set(os_ipaddr* ip, const void* bin, size_t size, int family);
int os_ipaddr_bin_set(os_ipaddr* ip, const void* bin, size_t size, int family);
// Port (0 for unix), then the address text.
int os_ipaddr_set(os_ipaddr* ip, const char* cstr, uint16_t port, int family);

// Address text without port ("0.0.0.0" / "::" / "" for empty values).
char* os_ipaddr_ip_cstr(const os_ipaddr* ip, char* data, size_t maxn);
// "a.b.c.d:port", "[v6]:port", the unix path alone, or "0.0.0.0:0" when
// empty.
char* os_ipaddr_cstr(const os_ipaddr* ip, char* data, size_t maxn);
// os_ipaddr_cstr without its ":port" (a unix path is never cut).
char* os_ipaddr_cstr_noport(const os_ipaddr* ip, char* data, size_t maxn);

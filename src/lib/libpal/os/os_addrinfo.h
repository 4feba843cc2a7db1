// Name resolution into and out of os_ipaddr values.
#pragma once

#include <cstddef>

struct os_ipaddr;

// The most addresses of one name that a connect tries.
constexpr int OS_ADDRINFO_MAXN = 16;

// Resolves name (stream sockets; the address's family, when IPv4 or IPv6,
// as hint; its port, when not 0, as service) and stores the first answer
// into addr. 1, or 0 when nothing was found.
int os_addrinfo_addr(const char* name, os_ipaddr* addr);
// Every answer for name and service (a port number or name; either may be
// null, not both),
// in the resolver's order, for stream sockets when stream is set, else
// datagrams; family 1 IPv4 or 2 IPv6 limits the answers to it. Up to max
// of them are stored into addrs, each with its port. The count, or
// getaddrinfo's error code (negative), EAI_NONAME when no answer held an
// address.
int os_addrinfo_list(const char* name, const char* service, int family, int stream, os_ipaddr* addrs,
                     int max);
// The host name of an IPv4 or IPv6 address (a name is required); out, or
// null.
char* os_addrinfo_name(const os_ipaddr* addr, char* out, size_t size);

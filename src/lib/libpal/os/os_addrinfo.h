// Name resolution into and out of os_ipaddr values.
#pragma once

#include <cstddef>

struct os_ipaddr;

// Resolves name (stream sockets; the address's family, when IPv4 or IPv6,
// as hint; its port, when not 0, as service) and stores the first answer
// into addr. 1, or 0 when nothing was found.
int os_addrinfo_addr(const char* name, os_ipaddr* addr);
// The host name of an IPv4 or IPv6 address (a name is required); out, or
// null.
char* os_addrinfo_name(const os_ipaddr* addr, char* out, size_t size);

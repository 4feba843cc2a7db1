// The machine's identity (host id from the first MAC address, host name),
// the MAC address lists behind it and the interface addresses.
//
// A MAC address is a number: its six bytes read as a big-endian 48-bit
// value. Addresses whose three top bytes are all zero (the loopback's
// all-zero address among them) are left out of every list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_array.h"

// The first six of len (6 to 8) bytes as a number; other lengths give 0.
uint64_t os_mac_to_u64(const uint8_t* bytes, size_t len);
// "xx:xx:xx:xx:xx:xx" into six bytes; 0, or -1 when the text does not match.
int os_mac_parse(const char* text, uint8_t out[6]);

// The MAC addresses of /sys/class/net in listing order (os_free the list
// with pl_u64_array_free); null when the directory cannot be opened.
pl_u64_array* os_mac_list();
// The same from the socket interface table, interfaces that are up only.
pl_u64_array* os_mac_get_all2();
// os_mac_list sorted: 1 ascending, 2 descending, else in listing order.
pl_u64_array* os_mac_get(int order);

// The first, smallest and largest MAC address; 0 when there is none.
uint64_t os_get_hostid();
uint64_t os_get_hostid_min();
uint64_t os_get_hostid_max();
// os_get_hostid as "%llx" in a static buffer.
const char* os_get_hostid_text();
// gethostname; an empty name or "(none)" becomes "none".
void os_get_hostname(char* out, size_t size);
// MD5 hex of text, a tab and the MD5 hex of the host-id text, in a static
// buffer.
const char* os_host_digest(const char* text);

// The first IPv4 address other than 127.0.0.1 into out; 0, or -1 when none.
int os_adapter_get_active_ip(char* out, size_t size);
// Prints every interface address to standard output; 0 or -1.
int os_adapter_show();

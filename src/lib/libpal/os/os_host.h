// The machine's identity (host id from the first MAC address, host name).
#pragma once

#include <cstddef>
#include <cstdint>

// The first MAC address; 0 when there is none.
uint64_t os_get_hostid();
// gethostname; an empty name or "(none)" becomes "none".
void os_get_hostname(char* out, size_t size);

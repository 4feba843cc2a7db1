// Environment variables read as typed values.
#pragma once

#include <cstdint>

// The variable's value read as a size with a unit suffix ("1M", "4k");
// 0 when it is unset or unreadable.
uint64_t os_getenv_size(const char* name);

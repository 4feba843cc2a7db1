// Environment variables of the process.
#pragma once

#include <cstdint>

// The value of an environment variable, or null when it is not set. The
// text belongs to the environment: copy it before the next change.
const char* os_getenv(const char* name);

// The variable's value read as a size with a unit suffix ("1M", "4k");
// 0 when it is unset or unreadable.
uint64_t os_getenv_size(const char* name);

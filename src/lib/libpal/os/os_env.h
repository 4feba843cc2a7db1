// Environment variables of the process.
#pragma once

#include <cstdint>

// The value of an environment variable, or null when it is not set. The
// text belongs to the environment: copy it before the next change.
const char* os_getenv(const char* name);
int os_setenv(const char* name, const char* value, int overwrite);
int os_unsetenv(const char* name);
// Formats into 256 bytes and sets with overwrite.
int os_setenv_fmt(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Decimal integer; 0 when unset.
int os_getenv_int(const char* name);

// The variable's value read as a size with a unit suffix ("1M", "4k");
// 0 when it is unset or unreadable.
uint64_t os_getenv_size(const char* name);

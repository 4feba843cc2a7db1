/*
 * Wraps the C environment calls with null checks and adds formatted setting and numeric reading.
 */
#include "libpal/os/os_env.h"

#include <cstdarg>
#include <cstdlib>

#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

const char* os_getenv(const char* name) { return name ? getenv(name) : nullptr; }

int os_setenv(const char* name, const char* value, int overwrite) {
  if (!name || !value) return -1;
  return setenv(name, value, overwrite);
}

int os_unsetenv(const char* name) { return name ? unsetenv(name) : -1; }

int os_setenv_fmt(const char* name, const char* fmt, ...) {
  char value[256];
  va_list ap;
  va_start(ap, fmt);
  // The value is formatted into 256 bytes by str_vsprintf_s and then set, replacing any existing
  // value.
  str_vsprintf_s(value, sizeof(value), fmt, ap);
  va_end(ap);
  return os_setenv(name, value, 1);
}

int os_getenv_int(const char* name) {
  const char* value = os_getenv(name);
  // An unset or empty variable reads as 0 without being parsed.
  if (!value || !*value) return 0;
  return str_atoi(value);
}

uint64_t os_getenv_size(const char* name) {
  const char* value = os_getenv(name);
  if (!value || !*value) return 0;
  return str_parse_size(value);
}

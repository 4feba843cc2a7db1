#include "libpal/os/os_env.h"

#include <cstdlib>

#include "libpal/string/str_num.h"

const char* os_getenv(const char* name) { return name ? getenv(name) : nullptr; }

uint64_t os_getenv_size(const char* name) {
  const char* value = os_getenv(name);
  if (!value || !*value) return 0;
  return str_parse_size(value);
}

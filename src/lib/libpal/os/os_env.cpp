#include "libpal/os/os_env.h"

#include <cstdlib>

uint64_t os_getenv_size(const char* name) {
  const char* value = name ? getenv(name) : nullptr;
  if (!value || !*value) return 0;
  // The unit-aware size parser is not in the library yet; until it is, a
  // value counts as unset rather than being read half right.
  return 0;
}

#include "libpal/memory/mem_diff.h"

#include <cstdint>
#include <cstring>

int mem_is_all_byte(const void* buffer, int value, size_t length) {
  if (!buffer || length == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (p[0] != static_cast<uint8_t>(value)) return 0;
  // Each byte equals its successor and the first equals value.
  return memcmp(p, p + 1, length - 1) == 0 ? 1 : 0;
}

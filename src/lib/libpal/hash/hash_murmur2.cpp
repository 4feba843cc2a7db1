/*
 * MurmurHash2 over 4-byte host-order words, with the length, truncated to 32 bits, mixed into the
 * starting value.
 */
#include <cstring>

#include "libpal/hash/hash_small.h"

uint32_t hash_murmur2(const void* data, size_t len) {
  if (!data || len == 0) return 0;
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t h = 0xbadcafe ^ static_cast<uint32_t>(len);
  for (; len >= 4; p += 4, len -= 4) {
    uint32_t k;
    memcpy(&k, p, 4);  // unaligned-safe host-order read
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  }
  // The 1..3 leftover bytes are folded in from the highest down by fallthrough. For example, len 7
  // leaves 3, so p[2], p[1] and p[0] all go in before the single multiply.
  switch (len) {
    case 3:
      h ^= static_cast<uint32_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

/*
 * Reflected table-driven 64-bit CRC: each byte indexes the table with the low byte of crc XOR the
 * byte, then crc shifts right by eight. Init is used as given and the result is not inverted.
 */
#include <array>

#include "libpal/hash/hash_crc.h"

namespace {
constexpr std::array<uint64_t, 256> make_table() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0x95AC9329AC4BC9B5ULL : (r >> 1);
    t[i] = r;
  }
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

uint64_t hash_crc64(const void* data, size_t len, uint64_t init) {
  if (!data) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  len = hash_safe_len(data, len);
  uint64_t crc = init;
  for (size_t i = 0; i < len; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

/*
 * MSB-first 8-bit CRC over polynomial 0x07, using a table computed at compile time.
 */
#include <array>

#include "libpal/hash/hash_crc.h"
#include "libpal/os/os_assert.h"

namespace {
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 0x80) ? (r << 1) ^ 0x07 : (r << 1);
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

uint8_t hash_crc8(const void* data, size_t len, uint8_t init) {
  CHK_ASSERT(data, 0);
  const auto* p = static_cast<const uint8_t*>(data);
  len = hash_safe_len(data, len);
  uint8_t crc = init;
  // Because the CRC is a single byte, crc ^ p[i] is itself the table index and no shift remains.
  for (size_t i = 0; i < len; ++i) crc = kTable[crc ^ p[i]];
  return crc;
}

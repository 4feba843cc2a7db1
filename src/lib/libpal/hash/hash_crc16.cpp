/*
 * Table-driven 16-bit CRC over polynomial 0x8005, one byte per step, with the table built at
 * compile time.
 */
#include <array>

#include "libpal/hash/hash_crc.h"

namespace {
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : (r << 1));
    // The update loop indexes by the low byte of crc and then shifts right, so each entry is
    // stored with its two bytes swapped.
    t[i] = static_cast<uint16_t>((r << 8) | (r >> 8));  // byte-swapped
  }
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

uint16_t hash_crc16(const void* data, size_t len, uint16_t init) {
  if (!data) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  len = hash_safe_len(data, len);
  uint16_t crc = init;
  for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>(kTable[(p[i] ^ crc) & 0xFF] ^ (crc >> 8));
  return crc;
}

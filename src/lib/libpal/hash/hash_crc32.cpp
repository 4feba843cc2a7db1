/*
 * Standard CRC-32 from slicing-by-eight tables computed at compile time, plus a per-thread
 * hex-text helper and a whole-file checksum fed piece by piece through hash_file_read.
 */
#include <array>

#include "libpal/hash/hash_crc.h"
#include "libpal/hash/hash_file.h"
#include "libpal/string/str_safe.h"

namespace {
// Slicing by eight: table k advances a byte that sits k positions earlier.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : (r >> 1);
    t[0][i] = r;
  }
  // Table k is table k-1 advanced by one more zero byte: the low byte is shifted out and folded
  // back in through table 0.
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr auto kT = make_tables();
}  // namespace

uint32_t hash_crc32(const void* data, size_t len, uint32_t crc) {
  if (!data) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  len = hash_safe_len(data, len);
  // Inverting on entry and on exit lets a previous result be passed back as crc to continue a
  // running CRC, and makes crc 0 the standard start.
  uint32_t c = ~crc;
  // Eight bytes per step. The first four are XORed into c as a little-endian word; p[0] lies seven
  // bytes before the group's end and so uses table 7, while p[7] uses table 0. For example, len 11
  // takes one 8-byte step and then three single-byte steps below.
  for (; len >= 8; len -= 8, p += 8) {
    const uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    c = kT[7][lo & 0xFF] ^ kT[6][(lo >> 8) & 0xFF] ^ kT[5][(lo >> 16) & 0xFF] ^ kT[4][lo >> 24] ^
        kT[3][p[4]] ^ kT[2][p[5]] ^ kT[1][p[6]] ^ kT[0][p[7]];
  }
  for (; len; --len, ++p) c = kT[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}

const char* hash_crc32_hex(const void* data, size_t len) {
  // Nine chars hold up to eight hex digits and the terminator. Each call overwrites the calling
  // thread's previous result.
  thread_local char buf[9];
  str_sprintf_s(buf, sizeof(buf), "%x", hash_crc32(data, len, 0));
  return buf;
}

int hash_crc32_file(const char* path, uint32_t* crc) {
  uint32_t c = 0;
  // The running CRC travels through `user`, so each piece continues the last one; an empty file
  // leaves 0.
  const auto feed = [](void* user, const void* p, size_t n) {
    auto* cp = static_cast<uint32_t*>(user);
    *cp = hash_crc32(p, n, *cp);
  };
  if (hash_file_read(path, feed, &c) < 0) return -1;
  if (crc) *crc = c;
  return 0;
}

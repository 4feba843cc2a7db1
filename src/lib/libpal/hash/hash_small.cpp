/*
 * Small non-cryptographic hashes: one-at-a-time, SipHash-2-4, MurmurHash3 x86_128, and XXH64
 * through the xxhash library. Null data counts as zero-length input, except that one-at-a-time
 * returns 0 for it. A length that would wrap the address space is cut to 0 by hash_safe_len. Words
 * are read through memcpy, so the input need not be aligned.
 */
#include "libpal/hash/hash_small.h"

#include <xxhash.h>

#include <bit>
#include <cstring>

#include "libpal/hash/hash_crc.h"

namespace {
using std::rotl;

// Reads in host byte order, which MurmurHash3 uses for its words.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// SipHash always reads little-endian words, so big-endian hosts swap the bytes.
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The 32-bit finalizer applied to each of MurmurHash3's four lanes.
inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}
}  // namespace

uint32_t hash_one_at_a_time(const void* data, size_t len) {
  if (!data || !len) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  len = hash_safe_len(data, len);
  uint32_t h = 0;
  for (size_t i = 0; i < len; ++i) {
    h += p[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

uint64_t hash_siphash24(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  len = data ? hash_safe_len(data, len) : 0;
  // Key k0 = k1 = 0.
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  // One SipRound. Two per message word and four at the end make the 2-4 variant.
  const auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  // The length rounded down to a multiple of 8; len 11 gives whole 8 and three tail bytes.
  const size_t whole = len & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le64(p + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The last word carries the length's low byte in its top byte and the 0..7 tail bytes below it.
  // For len 11 that is 0x0b in bits 56..63 and the three bytes in bits 0..23.
  uint64_t b = static_cast<uint64_t>(len) << 56;
  for (size_t i = 0; i < (len & 7); ++i) b |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
  v3 ^= b;
  round();
  round();
  v0 ^= b;
  // Marks finalization before the four closing rounds.
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

hash_u128 hash_murmur3_128(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  len = data ? hash_safe_len(data, len) : 0;
  constexpr uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;
  uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
  const size_t nblocks = len / 16;
  for (size_t i = 0; i < nblocks; ++i) {
    const uint8_t* b = p + 16 * i;
    uint32_t k1 = load32(b), k2 = load32(b + 4), k3 = load32(b + 8), k4 = load32(b + 12);
    k1 *= c1, k1 = rotl(k1, 15), k1 *= c2, h1 ^= k1;
    h1 = rotl(h1, 19), h1 += h2, h1 = h1 * 5 + 0x561ccd1b;
    k2 *= c2, k2 = rotl(k2, 16), k2 *= c3, h2 ^= k2;
    h2 = rotl(h2, 17), h2 += h3, h2 = h2 * 5 + 0x0bcaa747;
    k3 *= c3, k3 = rotl(k3, 17), k3 *= c4, h3 ^= k3;
    h3 = rotl(h3, 15), h3 += h4, h3 = h3 * 5 + 0x96cd1c35;
    k4 *= c4, k4 = rotl(k4, 18), k4 *= c1, h4 ^= k4;
    h4 = rotl(h4, 13), h4 += h1, h4 = h4 * 5 + 0x32ac3b17;
  }
  const uint8_t* tail = p + 16 * nblocks;
  uint32_t k[4] = {0, 0, 0, 0};
  // Tail byte i goes into word i/4 at byte position i%4; byte 5 lands in bits 8..15 of k[1].
  for (size_t i = 0; i < (len & 15); ++i) k[i / 4] ^= static_cast<uint32_t>(tail[i]) << (8 * (i % 4));
  // The leftover count chooses which words are mixed, from the highest down: 13 leftover bytes mix
  // all four words, while 5 mix only k[1] and k[0].
  if ((len & 15) > 12) k[3] *= c4, k[3] = rotl(k[3], 18), k[3] *= c1, h4 ^= k[3];
  if ((len & 15) > 8) k[2] *= c3, k[2] = rotl(k[2], 17), k[2] *= c4, h3 ^= k[2];
  if ((len & 15) > 4) k[1] *= c2, k[1] = rotl(k[1], 16), k[1] *= c3, h2 ^= k[1];
  if ((len & 15) > 0) k[0] *= c1, k[0] = rotl(k[0], 15), k[0] *= c2, h1 ^= k[0];
  // Only the low 32 bits of the length enter the finalization.
  const auto n = static_cast<uint32_t>(len);
  h1 ^= n, h2 ^= n, h3 ^= n, h4 ^= n;
  h1 += h2 + h3 + h4;
  h2 += h1, h3 += h1, h4 += h1;
  h1 = fmix32(h1), h2 = fmix32(h2), h3 = fmix32(h3), h4 = fmix32(h4);
  h1 += h2 + h3 + h4;
  h2 += h1, h3 += h1, h4 += h1;
  return {{h1, h2, h3, h4}};
}

uint64_t hash_xxh64(const void* data, size_t len) {
  // Null data hashes as the empty input.
  if (!data) return XXH64(nullptr, 0, 0);
  return XXH64(data, hash_safe_len(data, len), 0);
}

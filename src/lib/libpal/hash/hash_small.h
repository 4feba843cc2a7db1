// Small non-cryptographic hashes for hash tables and identifiers. Multi-byte
// words are read in the host's byte order unless a line says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Bob Jenkins' one-at-a-time hash; 0 for null data or length 0.
uint32_t hash_one_at_a_time(const void* data, size_t len);
// MurmurHash2 with seed 0xbadcafe; 0 for null data or length 0.
uint32_t hash_murmur2(const void* data, size_t len);
// SipHash-2-4 with an all-zero key (words read little-endian).
uint64_t hash_siphash24(const void* data, size_t len);

// MurmurHash3 x86_128 with seed 0: the four 32-bit words h1..h4.
struct hash_u128 {
  uint32_t h[4];
};
hash_u128 hash_murmur3_128(const void* data, size_t len);

// XXH64 with seed 0.
uint64_t hash_xxh64(const void* data, size_t len);

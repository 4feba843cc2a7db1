// Small non-cryptographic hashes for hash tables.
#pragma once

#include <cstddef>
#include <cstdint>

// MurmurHash2 (m 0x5bd1e995, r 24) seeded with 0xbadcafe, 4-byte words read in
// host order. 0 for null data or length 0.
uint32_t hash_murmur2(const void* data, size_t len);

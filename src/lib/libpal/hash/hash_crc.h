// Checksums. A null data pointer gives 0; a length that would run past the
// end of the address space counts as 0.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC over polynomial 0x8005 with a byte-swapped table and no final XOR (not a
// standard CRC); tags thread names.
uint16_t hash_crc16(const void* data, size_t len, uint16_t init);

// Polynomial 0x07, MSB first, no final XOR; with init 0 this is CRC-8/SMBUS.
uint8_t hash_crc8(const void* data, size_t len, uint8_t init);

// The standard CRC-32 (zlib's). Passing the previous result continues a
// running CRC; 0 starts one.
uint32_t hash_crc32(const void* data, size_t len, uint32_t crc);

// Reflected Jones polynomial, no inversion; with init 0 this is CRC-64/REDIS.
uint64_t hash_crc64(const void* data, size_t len, uint64_t init);

// "%x" of the CRC-32 in a buffer of the calling thread, returned.
const char* hash_crc32_hex(const void* data, size_t len);

// CRC-32 of a whole file; 0, or -1 when it cannot be opened or read.
int hash_crc32_file(const char* path, uint32_t* crc);

// Internal: the length that can be read from `data` without wrapping.
inline size_t hash_safe_len(const void* data, size_t len) {
  return reinterpret_cast<uintptr_t>(data) + len < reinterpret_cast<uintptr_t>(data) ? 0 : len;
}

// Checksums.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC over polynomial 0x8005 with a byte-swapped table and no final XOR (not a
// standard CRC); tags thread names.
uint16_t hash_crc16(const void* data, size_t len, uint16_t init);

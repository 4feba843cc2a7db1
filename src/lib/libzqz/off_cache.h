// The granule index of a zqz image: for every granule of the disk, the file
// offset of the record at which it starts, so that a read at any offset walks
// at most one granule of length words instead of the whole image.
#pragma once

#include <cstdint>

struct off_cache_item {
  int64_t off;   // logical offset (entry i stands for i * step)
  int64_t foff;  // file offset of the record starting there; 0 unknown
};

struct off_cache {
  off_cache_item* items;
  uint32_t max;    // entries
  uint32_t count;  // leading entries whose file offset is known
  int64_t step;    // granule rounded down to a multiple of the block length
};

// Granule index for an image of `length` bytes. The granule must be at least
// the block length (a zero step has no meaning). 0, or -1 on a bad argument
// or a failed allocation.
int off_cache_init(off_cache* c, int64_t length, uint32_t granule, uint32_t block_len);
void off_cache_free(off_cache* c);
// The nearest known entry at or below `off` that is worth starting from,
// or null: start at the first record.
const off_cache_item* off_cache_find(const off_cache* c, int64_t off);
// Learns a record boundary; entries are learnt strictly in order.
void off_cache_add(off_cache* c, int64_t off, int64_t foff);

// Stored-index transfer between buf (len bytes of 64-bit entries in the
// image's byte order; element k is entry k + 1) and the index.
enum { OFF_CACHE_LOAD = 1, OFF_CACHE_VERIFY = 2, OFF_CACHE_STORE = 3 };
// 0, or -2 when buf does not fit the index, a loaded entry is not a record
// offset in increasing order, or a verified entry differs.
int off_cache_set_buf(off_cache* c, int mode, int endian, uint8_t* buf, uint32_t len);

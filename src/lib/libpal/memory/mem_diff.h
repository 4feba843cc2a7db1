// Difference recorder: compares pairs of buffers that stand for the same
// range of two devices and records where they differ, either every
// differing byte with its offset and both values, or (MDIFF_BS_MODE) the
// offset of every differing block. It stores at most `limit` records (at
// least one) but counts every difference, and keeps the end of the last
// range and a status that tells the outcome.
//
// Not locked: one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct lbuf;

enum : int32_t {
  MDIFF_STOP_AT_LIMIT = 0x1,  // the difference that fills the recorder ends the comparison
  MDIFF_BYTE_MODE = 0x2,      // what the copy engine passes for byte records
  MDIFF_BS_MODE = 0x4,        // block records
};

// Status values.
enum : int32_t {
  MDIFF_NONE = 0,
  MDIFF_NO_MEMORY = -1,
  MDIFF_LEN_DIFF = -2,  // the lengths (or the devices' sizes) differ
  MDIFF_FOUND = -3,
  MDIFF_LIMIT = -4,  // the limit was reached with MDIFF_STOP_AT_LIMIT
};

struct mem_diff_bs_rec {
  uint64_t offset;
};

struct mem_diff_byte_rec {
  uint64_t offset;
  uint8_t a;  // the first buffer's byte
  uint8_t b;  // the second buffer's byte
};

struct mem_diff {
  int32_t flag;
  int64_t limit;
  uint8_t full;   // the limit was reached: nothing more is stored
  int64_t count;  // differences counted, stored or not
  int32_t status;
  int64_t end;  // offset + length of the last range given
  lbuf* list;   // records in order
};

// Null when memory runs out.
mem_diff* mem_diff_new(int32_t flags, int32_t limit);
void mem_diff_free(mem_diff* diff);

// Compares the two buffers (whole-buffer check first) and records their
// differences at offset. 0, or a negative status value.
int mem_diff_cmp(mem_diff* diff, int64_t offset, const void* a, size_t len, const void* b, size_t len_b);
// The same without the whole-buffer check (the caller knows they differ).
int mem_diff_add_diff(mem_diff* diff, int64_t offset, const void* a, size_t len, const void* b, size_t len_b);
// Records a differing block (block mode only). 0, -1 or -4.
int mem_diff_add_bs(mem_diff* diff, int64_t offset, int64_t length);

void mem_diff_set_status(mem_diff* diff, int32_t status);
int32_t mem_diff_get_status(const mem_diff* diff);
// The records: mem_diff_bs_rec or mem_diff_byte_rec blocks of an lbuf.
lbuf* mem_diff_get_list(const mem_diff* diff);
uint64_t mem_diff_get_list_count(const mem_diff* diff);
int64_t mem_diff_get_count(const mem_diff* diff);
int64_t mem_diff_get_end(const mem_diff* diff);

// 1 when all length bytes (at least 1) equal value, else 0.
int mem_is_all_byte(const void* buffer, int value, size_t length);
// Replaces every byte `from` by `to`; the number replaced.
size_t mem_replace_byte(void* buffer, size_t length, int from, int to);

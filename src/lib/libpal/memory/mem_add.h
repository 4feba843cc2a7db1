// Record accumulator of the per-piece ("p") digests: keeps each piece's
// digest (optionally) and a running position-wise sum of all digests, and
// folds the sum into the final digest.
//
// mem_add_buf may be called from many pool tasks at once; the other calls
// are the owner's, made while no task runs.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_mutex;

struct mem_add {
  int32_t len;       // digest length in bytes
  int32_t r_count;   // record slots (0: records are not kept)
  uint32_t* sum;     // len words: word i sums digest byte i
  uint8_t* records;  // r_count * len bytes
  char* hex;         // 2 * len + 1 bytes, for the record text
  int32_t hex_size;
  int32_t sum_size;     // 4 * len
  int32_t now_r_count;  // records added in the current batch
  uint64_t total;       // digests added since creation
  os_mutex* mutex;
};

// Null when memory runs out. A non-empty saved sums text is restored (a
// text that does not restore is logged and the sums stay zero).
mem_add* mem_add_malloc(int32_t len, int32_t r_count, const char* saved_sums);
// Adds one digest of len bytes, kept as record r_idx when records are kept.
void mem_add_buf(mem_add* ctx, const uint8_t* buf, int32_t r_idx);
// The sums as "%x" words joined by ","; 0.
int mem_add_get_sum(mem_add* ctx, char* out, size_t size);
// Restores the sums from such a text: 0, or -1 (sums kept) unless it holds
// exactly len fields. Starts a new batch either way.
int mem_add_set_sum(mem_add* ctx, const char* text);
// The current batch's records as lower-case hex joined by "|"; 0.
int mem_add_get_record(mem_add* ctx, char* out, size_t size);
// The final digest: byte i is the CRC-8 of sum word i (most significant byte
// first). 0, or -1 when size < len.
int mem_add_sum_crc8(mem_add* ctx, uint8_t* out, size_t size);
void mem_add_reset(mem_add* ctx);  // sums and batch to zero; the total stays
void mem_add_clear(mem_add* ctx);  // a new batch; sums and records kept
uint64_t mem_add_get_total(mem_add* ctx);
int mem_add_free(mem_add* ctx);

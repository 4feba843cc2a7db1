// Block list: consecutive blocks of one buffer handed out, each with a small
// task record, to tasks that a thread pool runs in parallel.
//
// No lock: one thread hands out blocks and clears the list; each task owns
// its block until the pool is idle.
#pragma once

#include <cstdint>

struct mbuf2_block {
  uint8_t* data;  // set by mbuf2_get_block
  uint32_t len;   // the caller fills these three
  int32_t idx;
  void* owner;
};

struct mbuf2 {
  uint32_t block_size;
  uint32_t max_idx;    // blocks that can be handed out
  uint32_t alloc_idx;  // blocks handed out
  uint8_t* buffer;
  mbuf2_block* blocks;  // one per block, in the same allocation as the header
};

// A list of all_size bytes (rounded up to whole blocks); null (logged) for
// all_size <= 2, block_size 0 or when memory runs out.
mbuf2* mbuf2_init(uint32_t all_size, uint32_t block_size);
// The record of the next block, or null (logged) when all are handed out.
mbuf2_block* mbuf2_get_block(mbuf2* ctx);
// Every block can be handed out again.
void mbuf2_clear(mbuf2* ctx);
void mbuf2_exit(mbuf2* ctx);

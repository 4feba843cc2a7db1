// The loop shared by parallel hashing and byte counting: a range is read
// block by block into an mbuf2 list on the caller's thread, and each block is
// handed to a task on a thread pool.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/tframe/thread_pool.h"

struct mbuf2;

struct file_pool_range {
  mbuf2* list;  // cleared at the start of each range
  thread_pool* pool;
  thread_task_fn task;  // receives the mbuf2_block (len, idx and owner set)
  void* owner;          // the block's owner, and the read routine's first argument
  errp_rec* errp;
  int32_t bs;
  int32_t timeout_ms;    // waiting for the pool to finish the range's tasks
  const char* no_block;  // the error text when the list has no free block
  // One block: bytes read (> 0), or -1 with errp filled (-110: nothing read).
  ssize_t (*read)(void* owner, uint8_t* buf, uint32_t len, int64_t offset);
};

// Reads [offset, offset + length); a short block ends the range, and so does
// an input that ends on a block boundary. Waits until the pool has run every
// task. *done receives the bytes read. 0, or -1 with errp filled (-40 when
// the pool did not finish in time).
int file_pool_range_run(const file_pool_range* r, int64_t offset, uint32_t length, int64_t* done);

// The loop shared by parallel hashing and byte counting: a range is read on
// the caller's thread straight into the blocks of an mbuf2 list, several
// blocks per read, and each block is handed to a task on a thread pool. A
// block's bytes are copied once, from the input into the block the task
// works on.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/tframe/file_read.h"
#include "libpal/tframe/thread_pool.h"

struct mbuf2;

struct file_pool_range {
  mbuf2* list;  // cleared at the start of each range
  thread_pool* pool;
  thread_task_fn task;  // receives the mbuf2_block (len, idx and owner set)
  void* owner;          // the block's owner, and the read routine's first argument
  errp_rec* errp;
  int32_t bs;
  uint32_t chunk;        // bytes asked of one read (rounded down to whole blocks)
  int32_t timeout_ms;    // waiting for the pool to finish the range's tasks
  const char* no_block;  // the error text when the list has no free block
  file_range_read_fn read;
};

// Reads [offset, offset + length); a short block ends the range, an input
// that has no byte left before the range is complete fails it (-110).
// Waits until the pool has run every task. *done receives the bytes read.
// 0, or -1 with errp filled (-40 when the pool did not finish in time).
int file_pool_range_run(const file_pool_range* r, int64_t offset, uint32_t length, int64_t* done);

// The loop shared by hashing and byte counting on one thread: a range is
// read block by block on the caller's thread into a block pipe, which the
// job's own thread consumes, or, without a pipe, into one plain buffer that
// is handled at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/tframe/file_read.h"

struct mbuf;

struct file_pipe_range {
  mbuf* pipe;      // reset at the start of each range; null: plain
  uint8_t* plain;  // bs bytes, used without a pipe
  // Without a pipe: handles block idx of the range at once.
  void (*consume)(void* owner, const uint8_t* buf, uint32_t len, int32_t idx);
  void* owner;  // consume's and read's first argument
  errp_rec* errp;
  int32_t bs;
  int32_t timeout_ms;             // waiting for the pipe's reader to take every block
  const std::atomic<int32_t>* stop;  // set: the job is closing
  file_range_read_fn read;
};

// Reads [offset, offset + length); a short block ends the range, an input
// that has no byte left before the range is complete fails it (-110). With
// a pipe, waits until its reader has taken every block (a pipe used up by a
// range longer than it holds is drained and started again). *done receives
// the bytes read. 0, or -1 with errp filled (-40 when the reader did not
// finish in time).
int file_pipe_range_run(const file_pipe_range* r, int64_t offset, uint32_t length, int64_t* done);

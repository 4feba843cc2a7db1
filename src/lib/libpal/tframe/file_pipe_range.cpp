/*
 * Reads a byte range in blocks of r->bs bytes on the calling thread. With a pipe, each block goes
 * into a free mbuf block for another thread to take. When the pipe has no free block, next_block
 * waits for the reader to empty it, resets it and allocates again. Without a pipe, the one plain
 * buffer is reused and each block goes to consume at once, tagged with its index k. A pipe run
 * returns only after drain has seen the pipe empty.
 */
#include "libpal/tframe/file_pipe_range.h"

#include <algorithm>

#include "libpal/env/os_time.h"
#include "libpal/memory/mbuf.h"

namespace {

// Waits (1 ms steps, bounded by the time-out) until the pipe's reader has
// taken every block; 0 or -1.
int drain(const file_pipe_range* r) {
  const uint64_t start = os_time_ms();
  while (!mbuf_wait_is_empty(r->pipe, 1)) {
    // A stop request ends the wait at once, and this path leaves errp unset.
    if (r->stop->load() != 0) return -1;
    if (os_time_ms() - start >= static_cast<uint64_t>(r->timeout_ms)) {
      ERRP_SET(r->errp, VERR_TIMEOUT, nullptr);
      return -1;
    }
  }
  return 0;
}

uint8_t* next_block(const file_pipe_range* r) {
  uint8_t* buf = mbuf_alloc(r->pipe);
  if (buf != nullptr) return buf;
  if (drain(r) != 0) return nullptr;
  // The reset happens only after the reader has taken every block, so no block still being read is
  // handed out again.
  mbuf_reset(r->pipe);
  buf = mbuf_alloc(r->pipe);
  if (buf == nullptr) ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "no free block");
  return buf;
}

}  // namespace

int file_pipe_range_run(const file_pipe_range* r, int64_t offset, uint32_t length, int64_t* done) {
  *done = 0;
  if (r->pipe != nullptr) mbuf_reset(r->pipe);
  int ret = 0;
  uint32_t rest = length;
  for (int32_t k = 0; rest > 0; k++) {
    uint8_t* buf = r->pipe != nullptr ? next_block(r) : r->plain;
    if (buf == nullptr) return -1;
    const ssize_t n =
        file_range_read(r->read, r->owner, r->errp, buf, std::min<uint32_t>(static_cast<uint32_t>(r->bs), rest), offset);
    if (n < 0) {
      ret = -1;
      break;
    }
    *done += n;
    if (r->pipe != nullptr) {
      mbuf_alloc_unref(r->pipe, static_cast<uint32_t>(n));
    } else {
      r->consume(r->owner, buf, static_cast<uint32_t>(n), k);
    }
    // A block shorter than bs ends the range without error: with bs 4096 and 10000 bytes left, a
    // read of 1000 gives *done 1000 and ret 0.
    if (n < r->bs) break;
    offset += n;
    rest -= static_cast<uint32_t>(n);
  }
  if (r->pipe != nullptr && drain(r) != 0) return -1;
  return ret;
}

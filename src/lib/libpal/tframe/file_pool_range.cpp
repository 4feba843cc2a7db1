#include "libpal/tframe/file_pool_range.h"

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/memory/mbuf2.h"

namespace {

// Hands the n bytes just read into the next free blocks to the pool: one
// task each, the last one shorter when n is not whole blocks. 0 or -1.
int submit(const file_pool_range* r, uint32_t n, int32_t* idx) {
  for (uint32_t used = 0; used < n; used += static_cast<uint32_t>(r->bs)) {
    mbuf2_block* b = mbuf2_get_block(r->list);
    b->len = std::min<uint32_t>(static_cast<uint32_t>(r->bs), n - used);
    b->idx = (*idx)++;
    b->owner = r->owner;
    if (thead_ctx_create(r->pool, r->task, b) != 0) {
      ERRP_SET(r->errp, VERR_NO_MEMORY, "Failed to push task to queue");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int file_pool_range_run(const file_pool_range* r, int64_t offset, uint32_t length, int64_t* done) {
  *done = 0;
  mbuf2_clear(r->list);
  const auto bs = static_cast<uint32_t>(r->bs);
  const uint32_t chunk_blocks = std::max<uint32_t>(1, r->chunk / bs);
  int ret = 0;
  int32_t idx = 0;
  for (uint32_t rest = length; rest > 0;) {
    const uint32_t free_blocks = r->list->max_idx - r->list->alloc_idx;
    if (free_blocks == 0) {
      LOG_ERR("%s\n", r->no_block);
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "%s", r->no_block);
      ret = -1;
      break;
    }
    // The list's blocks lie end to end, so one read fills several of them.
    const uint32_t want = static_cast<uint32_t>(
        std::min<uint64_t>(rest, static_cast<uint64_t>(std::min(chunk_blocks, free_blocks)) * bs));
    uint8_t* at = r->list->buffer + static_cast<size_t>(r->list->alloc_idx) * bs;
    const ssize_t n = file_range_read(r->read, r->owner, r->errp, at, want, offset);
    if (n < 0) {
      ret = -1;
      break;
    }
    *done += n;
    if (submit(r, static_cast<uint32_t>(n), &idx) != 0) {
      ret = -1;
      break;
    }
    // A short block is the end of the input. A read that ended on a block
    // boundary reads on: the next read tells the end from an error.
    if (static_cast<uint32_t>(n) % bs != 0) break;
    offset += n;
    rest -= static_cast<uint32_t>(n);
  }
  // Every task queued so far runs to its end before the blocks are reused.
  if (thread_pool_wait_idle(r->pool, r->timeout_ms) != 0) {
    LOG_ERR("thread_pool_wait_idle timeout !!!\n");
    ERRP_SET(r->errp, VERR_TIMEOUT, nullptr);
    return -1;
  }
  return ret;
}

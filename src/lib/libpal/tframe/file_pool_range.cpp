#include "libpal/tframe/file_pool_range.h"

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/memory/mbuf2.h"

int file_pool_range_run(const file_pool_range* r, int64_t offset, uint32_t length, int64_t* done) {
  *done = 0;
  mbuf2_clear(r->list);
  int ret = 0;
  uint32_t rest = length;
  for (int32_t i = 0; rest > 0; i++) {
    mbuf2_block* b = mbuf2_get_block(r->list);
    if (b == nullptr) {
      LOG_ERR("%s\n", r->no_block);
      ERRP_SET(r->errp, -1, "%s", r->no_block);
      ret = -1;
      break;
    }
    const ssize_t n = r->read(r->owner, b->data, std::min<uint32_t>(r->bs, rest), offset);
    if (n < 0) {
      // An input that ends on a block boundary: the range is complete.
      if (*done > 0 && r->errp->verrno == -110) break;
      ret = -1;
      break;
    }
    *done += n;
    b->len = static_cast<uint32_t>(n);
    b->idx = i;
    b->owner = r->owner;
    if (thead_ctx_create(r->pool, r->task, b) != 0) {
      ERRP_SET(r->errp, -8, "Failed to push task to queue");
      ret = -1;
      break;
    }
    if (n < r->bs) break;
    offset += n;
    rest -= static_cast<uint32_t>(n);
  }
  // Every task queued so far runs to its end before the blocks are reused.
  if (thread_pool_wait_idle(r->pool, r->timeout_ms) != 0) {
    LOG_ERR("thread_pool_wait_idle timeout !!!\n");
    ERRP_SET(r->errp, -40, nullptr);
    return -1;
  }
  return ret;
}

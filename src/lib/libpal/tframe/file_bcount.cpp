#include "libpal/tframe/file_bcount.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_thread.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_pipe_range.h"
#include "libpal/tframe/file_pool_range.h"
#include "libpal/tframe/thread_pool.h"

void file_bcount_count(uint64_t counters[256], const uint8_t* buf, size_t len) {
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    for (size_t k = 0; k < 32; k++) counters[buf[i + k]]++;
  }
  for (; i < len; i++) counters[buf[i]]++;
}

namespace {

// Bytes asked of one read on the pool: small blocks are read together.
constexpr int32_t kChunk = 0x200000;

void pool_task(void* arg) {
  auto* b = static_cast<mbuf2_block*>(arg);
  auto* ctx = static_cast<file_bcount_ctx*>(b->owner);
  uint64_t local[256] = {};
  file_bcount_count(local, b->data, b->len);
  os_mutex_guard g(ctx->merge);
  for (int v = 0; v < 256; v++) ctx->counters[v] += local[v];
}

// The counting thread: takes the pipe's blocks until told to stop. A short
// block ends its range, not the thread.
void* count_thread(void* arg) {
  auto* ctx = static_cast<file_bcount_ctx*>(arg);
  while (ctx->stop.load() == 0) {
    uint32_t len = 0;
    uint8_t* block = mbuf_read_ref(ctx->pipe, &len, 1);
    if (block == nullptr) continue;
    file_bcount_count(ctx->counters, block, len);
    mbuf_read_unref(ctx->pipe);
  }
  return nullptr;
}

// Reads up to len bytes straight from the input (fewer only at its end),
// or -1 with the error record filled.
ssize_t read_range(void* owner, uint8_t* buf, uint32_t len, int64_t off) {
  auto* ctx = static_cast<file_bcount_ctx*>(owner);
  const ssize_t r = file_pread_full(ctx->user, ctx->pread, buf, len, off);
  if (r < 0) file_read_describe(ctx->user, ctx->pread, ctx->vperror, ctx->errp);
  return r;
}

uint32_t whole_blocks(uint32_t length, int32_t bs) {
  const uint64_t n = (static_cast<uint64_t>(length) + bs - 1) / bs * bs;
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX / bs * bs));
}

int cal_pool(file_bcount_ctx* ctx, int64_t offset, uint32_t length) {
  if (ctx->list == nullptr) {
    ctx->list = mbuf2_init(whole_blocks(length, ctx->bs), ctx->bs);
    if (ctx->list == nullptr) {
      ERRP_SET(ctx->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
  }
  // Small blocks are read several at a time, straight into the list.
  const file_pool_range range{ctx->list,
                              ctx->pool,
                              pool_task,
                              ctx,
                              ctx->errp,
                              ctx->bs,
                              static_cast<uint32_t>(std::max(ctx->bs, kChunk)),
                              ctx->timeout_ms,
                              "alloc_wait_wctx failed",
                              read_range};
  return file_pool_range_run(&range, offset, length, &ctx->last_len);
}

int cal_loop(file_bcount_ctx* ctx, int64_t offset, uint32_t length) {
  if (ctx->pipe == nullptr && ctx->plain == nullptr) {
    const uint32_t size = whole_blocks(length, ctx->bs);
    ctx->pipe = size > 2 ? mbuf_init(size, ctx->bs) : nullptr;
    if (ctx->pipe != nullptr) {
      ctx->thread = os_thread_init2("bcount_cal", count_thread, ctx, 0, nullptr);
      if (ctx->thread == nullptr) {
        mbuf_exit(ctx->pipe);
        ctx->pipe = nullptr;
      }
    } else {
      LOG_ERR("mbuf_init(bs=%d) failed\n", ctx->bs);
    }
    if (ctx->pipe == nullptr) {
      ctx->plain = static_cast<uint8_t*>(os_malloc(ctx->bs));
      if (ctx->plain == nullptr) {
        ERRP_SET(ctx->errp, VERR_NO_MEMORY, nullptr);
        return -1;
      }
    }
  }
  const file_pipe_range range{ctx->pipe,
                              ctx->plain,
                              [](void* owner, const uint8_t* buf, uint32_t len, int32_t) {
                                file_bcount_count(static_cast<file_bcount_ctx*>(owner)->counters, buf, len);
                              },
                              ctx,
                              ctx->errp,
                              ctx->bs,
                              ctx->timeout_ms,
                              &ctx->stop,
                              read_range};
  return file_pipe_range_run(&range, offset, length, &ctx->last_len);
}

}  // namespace

file_bcount_ctx* file_bcount_open(const file_bcount_param* param, errp_rec* errp) {
  if (param == nullptr) return nullptr;
  auto* ctx = new (safe_calloc(1, sizeof(file_bcount_ctx))) file_bcount_ctx{};
  ctx->user = param->user;
  ctx->pread = param->pread;
  ctx->vperror = param->vperror;
  ctx->errp = errp;
  ctx->bs = param->bs > 0 ? param->bs : 0x200000;
  ctx->threaded = param->threaded;
  ctx->timeout_ms = 120000;
  if (ctx->threaded) {
    thread_pool_param tp{0, "bcount_thread_pool", param->attr};
    ctx->pool = thread_pool_init(&tp);
    ctx->merge = ctx->pool != nullptr ? os_mutex_new() : nullptr;
    if (ctx->merge == nullptr) {
      LOG_ERR("thread_pool_init failed\n");
      file_bcount_close(ctx);
      return nullptr;
    }
  }
  if (param->saved != nullptr) {
    str_vector v;
    str_vector_init(&v, 0);
    str_split(param->saved, ",", &v);
    if (v.len == 256) {
      for (int i = 0; i < 256; i++) ctx->counters[i] = str_ato64x(v.items[i]);
    }
    str_vector_destroy(&v);
  }
  return ctx;
}

int file_bcount_cal(file_bcount_ctx* ctx, int64_t offset, uint32_t length) {
  ctx->last_len = 0;
  if (length == 0) return 0;
  return ctx->threaded ? cal_pool(ctx, offset, length) : cal_loop(ctx, offset, length);
}

void file_bcount_close(file_bcount_ctx* ctx) {
  if (ctx == nullptr) return;
  if (ctx->pool != nullptr) thread_ctx_exit(ctx->pool);
  if (ctx->list != nullptr) mbuf2_exit(ctx->list);
  os_mutex_free(ctx->merge);
  os_free(ctx->plain);
  if (ctx->thread != nullptr) {
    ctx->stop.store(1);
    os_thread_wait_kill_exit(ctx->thread, 1000, nullptr);
  }
  if (ctx->pipe != nullptr) mbuf_exit(ctx->pipe);
  ctx->~file_bcount_ctx();
  os_free(ctx);
}

#include "libpal/tframe/file_bcount.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_piece_range.h"
#include "libpal/tframe/thread_pool.h"

void file_bcount_count(uint64_t counters[256], const uint8_t* buf, size_t len) {
  // Four tables: consecutive equal bytes would otherwise wait on each
  // other's increment. 32-bit counters keep the tables in the L1 cache and
  // are emptied often enough never to wrap.
  constexpr size_t kRun = size_t{1} << 30;
  uint32_t t[4][256];
  while (len > 0) {
    const size_t n = std::min(len, kRun);
    memset(t, 0, sizeof(t));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      uint64_t a, b;
      memcpy(&a, buf + i, 8);
      memcpy(&b, buf + i + 8, 8);
      for (int k = 0; k < 64; k += 16) {
        t[0][(a >> k) & 255]++;
        t[1][(a >> (k + 8)) & 255]++;
        t[2][(b >> k) & 255]++;
        t[3][(b >> (k + 8)) & 255]++;
      }
    }
    for (; i < n; i++) t[0][buf[i]]++;
    for (int v = 0; v < 256; v++) counters[v] += uint64_t{t[0][v]} + t[1][v] + t[2][v] + t[3][v];
    buf += n;
    len -= n;
  }
}

namespace {

// Pieces of about this many bytes go through the ring (see file_hash).
// Workers that read their own pieces count them straight after the read,
// from their core's own cache: pieces that fit it.
constexpr uint32_t kPiece = 0x200000;
constexpr uint32_t kInlinePiece = 0x40000;
constexpr uint32_t kSharedPiece = 0x40000;

void count_piece(void* owner, const uint8_t* buf, uint32_t len, int32_t) {
  auto* ctx = static_cast<file_bcount_ctx*>(owner);
  uint64_t local[256] = {};
  file_bcount_count(local, buf, len);
  os_mutex_guard g(ctx->merge);
  for (int v = 0; v < 256; v++) ctx->counters[v] += local[v];
}

// Reads up to len bytes straight from the input (fewer only at its end),
// or -1 with the error record filled.
ssize_t read_range(void* owner, uint8_t* buf, uint32_t len, int64_t off) {
  auto* ctx = static_cast<file_bcount_ctx*>(owner);
  const ssize_t r = file_pread_full(ctx->user, ctx->pread, buf, len, off);
  if (r < 0) file_read_describe(ctx->user, ctx->pread, ctx->vperror, ctx->errp);
  return r;
}

ssize_t read_shared_range(void* owner, uint8_t* buf, uint32_t len, int64_t off, errp_rec* errp) {
  auto* ctx = static_cast<file_bcount_ctx*>(owner);
  return file_pread_shared_full(ctx->user, ctx->pread_shared, buf, len, off, errp);
}

// Counting needs no order and no whole blocks: pieces of a fixed size.
int cal_ring(file_bcount_ctx* ctx, int64_t offset, uint32_t length) {
  const file_piece_range range{ctx->ring,
                               ctx->pool,
                               count_piece,
                               ctx,
                               ctx->errp,
                               !ctx->threaded ? kInlinePiece : ctx->pread_shared ? kSharedPiece : kPiece,
                               static_cast<uint32_t>(ctx->bs),
                               ctx->timeout_ms,
                               read_range,
                               ctx->pread_shared != nullptr ? read_shared_range : nullptr};
  return file_piece_range_run(&range, offset, length, &ctx->last_len);
}

}  // namespace

file_bcount_ctx* file_bcount_open(const file_bcount_param* param, errp_rec* errp) {
  if (param == nullptr) return nullptr;
  auto* ctx = new (safe_calloc(1, sizeof(file_bcount_ctx))) file_bcount_ctx{};
  ctx->user = param->user;
  ctx->pread = param->pread;
  ctx->vperror = param->vperror;
  ctx->errp = errp;
  if (param->threaded) ctx->pread_shared = param->pread_shared;
  ctx->bs = param->bs > 0 ? param->bs : 0x200000;
  ctx->threaded = param->threaded;
  ctx->timeout_ms = 120000;
  // Threaded: the pool counts while this thread reads; otherwise each piece
  // is counted where it was read, still in the caches.
  thread_pool_param tp{0, "bcount_thread_pool", param->attr};
  if (ctx->threaded) ctx->pool = thread_pool_init(&tp);
  ctx->merge = os_mutex_new();
  // Fed by this thread, two pieces per worker (one filled while the other
  // is counted); read by the workers, one each.
  const auto workers = static_cast<uint32_t>(tp.threads);
  if (!ctx->threaded) {
    ctx->ring = file_piece_ring_new(kInlinePiece, 1);
  } else if (ctx->pool != nullptr) {
    ctx->ring = ctx->pread_shared != nullptr ? file_piece_ring_new(kSharedPiece, workers)
                                             : file_piece_ring_new(kPiece, 2 * workers);
  }
  if (ctx->merge == nullptr || ctx->ring == nullptr) {
    LOG_ERR("thread_pool_init failed\n");
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    file_bcount_close(ctx);
    return nullptr;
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
  return cal_ring(ctx, offset, length);
}

void file_bcount_close(file_bcount_ctx* ctx) {
  if (ctx == nullptr) return;
  if (ctx->pool != nullptr) thread_ctx_exit(ctx->pool);
  file_piece_ring_free(ctx->ring);
  os_mutex_free(ctx->merge);
  ctx->~file_bcount_ctx();
  os_free(ctx);
}

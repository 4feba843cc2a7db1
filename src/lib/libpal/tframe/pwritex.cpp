#include "libpal/tframe/pwritex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_random.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/pal_log.h"

namespace {

// The largest piece: a block of any size is filled from one buffer this big,
// set up at once, and a writer that gives up between pieces (a device told
// to stop) never waits long for the write in hand.
constexpr int32_t kPieceMax = 1 << 20;

// The write of one piece through the caller's routine or the file layer;
// on failure errp is filled.
ssize_t write_piece(pwritex_ctx* ctx, void* target, const void* buf, size_t len, int64_t offset) {
  if (ctx->write != nullptr) {
    ssize_t n = ctx->write(target, buf, len, nullptr, offset);
    if (n < 0) {
      OS_ASSERT(ctx->vperror != NULL);
      ctx->vperror(target, &ctx->errp);
    }
    return n;
  }
  ssize_t n = os_file_pwrit(static_cast<os_file*>(target), buf, len, offset);
  if (n < 0) {
    const int eno = errno;
    ERRP_SET(&ctx->errp, os_verr_get(eno), "%s", os_strerror_of(eno));
  }
  return n;
}

}  // namespace

int pwritex_init(pwritex_ctx* ctx, void* target, int32_t fill, int32_t bufsize) {
  if (ctx == nullptr) return -1;
  os_free(ctx->buffer);
  ctx->buffer = nullptr;
  ctx->bufsize = 0;
  if (fill < 0 || fill > PWRITEX_FILL_RANDOM || bufsize <= 0) {
    ERRP_SET(&ctx->errp, VERR_INVALID_PARAMETER, "fill=%d bufsize=%d", fill, bufsize);
    return -1;
  }
  const int32_t size = std::min(bufsize, kPieceMax);
  ctx->buffer = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(size)));
  if (ctx->buffer == nullptr) {
    ERRP_SET(&ctx->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  ctx->target = target;
  ctx->fill = fill;
  ctx->bufsize = size;
  if (fill < PWRITEX_FILL_RANDOM) memset(ctx->buffer, fill, static_cast<size_t>(size));
  return 0;
}

int64_t pwritex_exec(pwritex_ctx* ctx, int64_t length, int64_t offset) {
  if (ctx == nullptr || ctx->buffer == nullptr || length < 0 || offset < 0) {
    if (ctx != nullptr)
      ERRP_SET(&ctx->errp, VERR_INVALID_PARAMETER, "length=%lld offset=%lld", (long long)length, (long long)offset);
    return -1;
  }
  const int64_t end = offset + length;
  int64_t total = 0;
  while (offset < end) {
    const auto piece = static_cast<size_t>(std::min<int64_t>(ctx->bufsize, end - offset));
    if (ctx->fill == PWRITEX_FILL_RANDOM) memory_random(ctx->buffer, piece);
    const ssize_t n = write_piece(ctx, ctx->target, ctx->buffer, piece, offset);
    if (n < 0) return -1;
    total += n;
    if (n < ctx->bufsize || offset + n >= end) break;
    offset += n;
  }
  return total;
}

void pwritex_exit(pwritex_ctx* ctx) {
  if (ctx == nullptr) return;
  os_free(ctx->buffer);
  ctx->buffer = nullptr;
  ctx->bufsize = 0;
}

ssize_t pwritex_write(pwritex_ctx* cache, void* target, int32_t fill, int32_t size, int64_t offset) {
  if (cache == nullptr || size < 0 || fill < 0 || fill > PWRITEX_FILL_RANDOM) return -1;
  bool fresh = false;
  if (cache->buffer == nullptr || size > cache->bufsize) {
    os_free(cache->buffer);
    cache->buffer = static_cast<uint8_t*>(safe_malloc(size > 0 ? static_cast<size_t>(size) : 1));
    memset(cache->buffer, 0, size > 0 ? static_cast<size_t>(size) : 1);
    cache->bufsize = size;
    cache->fill = 0;
    fresh = true;
  }
  // The whole buffer, so that a later, longer write of the same value finds
  // it filled.
  if (fill == PWRITEX_FILL_RANDOM) {
    memory_random(cache->buffer, static_cast<size_t>(size));
  } else if (fresh || fill != cache->fill) {
    memset(cache->buffer, fill, static_cast<size_t>(cache->bufsize));
  }
  cache->fill = fill;
  return write_piece(cache, target, cache->buffer, static_cast<size_t>(size), offset);
}

/*
 * Hands out consecutive blocks of a buffer allocated in whole blocks, each paired with an
 * mbuf2_block record, until max_idx are out; mbuf2_clear starts again from block 0.
 */
#include "libpal/memory/mbuf2.h"

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

mbuf2* mbuf2_init(uint32_t all_size, uint32_t block_size) {
  CHK_ASSERT(all_size > 2, nullptr);
  CHK_ASSERT(block_size > 0, nullptr);
  const uint64_t nblocks = (static_cast<uint64_t>(all_size) + block_size - 1) / block_size;
  auto* ctx = static_cast<mbuf2*>(os_zalloc(sizeof(mbuf2) + nblocks * sizeof(mbuf2_block)));
  if (ctx == nullptr) return nullptr;
  ctx->buffer = static_cast<uint8_t*>(os_malloc(nblocks * block_size));
  if (ctx->buffer == nullptr) {
    os_free(ctx);
    return nullptr;
  }
  // The records sit right after the header in the same allocation, so freeing ctx frees them too.
  ctx->blocks = reinterpret_cast<mbuf2_block*>(ctx + 1);
  ctx->block_size = block_size;
  ctx->max_idx = all_size / block_size;
  return ctx;
}

mbuf2_block* mbuf2_get_block(mbuf2* ctx) {
  CHK_ASSERT(ctx->alloc_idx < ctx->max_idx, nullptr);
  mbuf2_block* b = &ctx->blocks[ctx->alloc_idx];
  // data is set on every hand-out, so records reused after mbuf2_clear point at their block.
  b->data = ctx->buffer + static_cast<size_t>(ctx->alloc_idx) * ctx->block_size;
  ctx->alloc_idx++;
  return b;
}

void mbuf2_clear(mbuf2* ctx) { ctx->alloc_idx = 0; }

void mbuf2_exit(mbuf2* ctx) {
  if (ctx == nullptr) return;
  os_free(ctx->buffer);
  os_free(ctx);
}

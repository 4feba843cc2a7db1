#define LOG_TAG "zqz"
#include "libzqz/off_cache.h"

#include <algorithm>

#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"

namespace {
constexpr int64_t kFirstRecord = 64;
}

int off_cache_init(off_cache* c, int64_t length, uint32_t granule, uint32_t block_len) {
  CHK_ASSERT(c, -1);
  *c = off_cache{};
  if (block_len == 0 || granule < block_len) return -1;
  c->step = static_cast<int64_t>(block_len) * (granule / block_len);
  // Entries are spaced by the step, so the step, not the granule, sizes the
  // index: with a block length that does not divide the granule the step is
  // smaller and an image has more entries than length / granule.
  const int64_t max = std::max<int64_t>(length, 0) / c->step + 1;
  if (max > static_cast<int64_t>(UINT32_MAX / sizeof(off_cache_item))) return -1;
  c->items = static_cast<off_cache_item*>(os_calloc(static_cast<size_t>(max), sizeof(off_cache_item)));
  if (!c->items) return -1;
  c->max = static_cast<uint32_t>(max);
  for (uint32_t i = 0; i < c->max; i++) c->items[i].off = i * c->step;
  c->count = 1;
  return 0;
}

void off_cache_free(off_cache* c) {
  if (!c) return;
  os_free(c->items);
  *c = off_cache{};
}

const off_cache_item* off_cache_find(const off_cache* c, int64_t off) {
  if (!c || !c->items || c->max == 0 || off <= 0) return nullptr;
  const int64_t i = off / c->step;
  if (i == 0) return nullptr;
  for (int64_t k = std::min<int64_t>({i, c->count, c->max - 1}); k > 0; k--)
    if (c->items[k].foff != 0) return &c->items[k];
  return nullptr;
}

void off_cache_add(off_cache* c, int64_t off, int64_t foff) {
  if (!c || c->count >= c->max || c->items[c->count].off != off) return;
  c->items[c->count++].foff = foff;
}

int off_cache_set_buf(off_cache* c, int mode, int endian, uint8_t* buf, uint32_t len) {
  CHK_ASSERT(c && (buf || len == 0), -2);
  if (c->max == 0) return 0;
  const uint32_t last = len / 8 + 1;
  if (c->max < last) {
    LOG_DBG("last_idx=%d max_idx=%d\n", static_cast<int>(last), static_cast<int>(c->max));
    return -2;
  }
  int64_t prev = kFirstRecord;
  for (uint32_t k = 0; k + 1 < last; k++) {
    off_cache_item& e = c->items[k + 1];
    if (mode == OFF_CACHE_STORE) {
      mem_set_u64(!endian, buf, 8 * k, static_cast<uint64_t>(e.foff));
      continue;
    }
    const auto foff = static_cast<int64_t>(mem_get_u64(endian, buf, 8 * k));
    if (mode == OFF_CACHE_VERIFY) {
      if (foff != e.foff) {
        LOG_DBG("foff=%llx != eoff=%llx error\n", static_cast<unsigned long long>(foff),
                static_cast<unsigned long long>(e.foff));
        return -2;
      }
      continue;
    }
    // A record of a later granule lies beyond the one before it; anything
    // else would send reads to arbitrary file offsets.
    if (foff <= prev) {
      LOG_DBG("entry %u foff=%lld is not a record offset after %lld\n", k, static_cast<long long>(foff),
              static_cast<long long>(prev));
      return -2;
    }
    e.foff = prev = foff;
  }
  if (mode != OFF_CACHE_VERIFY) c->count = std::max(c->count, last);
  return 0;
}

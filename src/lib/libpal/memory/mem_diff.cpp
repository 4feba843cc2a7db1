/*
 * Compares buffer pairs for the difference recorder. compare checks the lengths first. In block
 * mode it records one offset when the buffers differ; otherwise it walks them and stores a record
 * per differing byte. record counts each difference and stores an lbuf slab record until the
 * recorder is full. It sets full once the count reaches the limit, and with MDIFF_STOP_AT_LIMIT
 * returns MDIFF_LIMIT there. Without that flag, bytes left after the recorder fills are tallied in
 * bulk by count_differing. Each completed comparison sets end to offset plus length.
 */
#include "libpal/memory/mem_diff.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_assert.h"

namespace {

bool bs_mode(const mem_diff* diff) { return diff->flag & MDIFF_BS_MODE; }

// Counts one difference and stores its record while there is room;
// `fill` writes the record.
template <typename F>
int record(mem_diff* diff, F fill) {
  // The count grows before the room check, so differences past the limit are still counted.
  ++diff->count;
  if (!diff->full) {
    void* rec = lbuf_slab_malloc0(diff->list);
    if (!rec) {
      diff->status = MDIFF_NO_MEMORY;
      return MDIFF_NO_MEMORY;
    }
    fill(rec);
  }
  // With limit 3, the third difference sets full and later ones are counted but not stored; with
  // limit 0 the first is stored and then full is set.
  if (diff->count >= diff->limit) {
    diff->full = 1;
    if (diff->flag & MDIFF_STOP_AT_LIMIT) {
      diff->status = MDIFF_LIMIT;
      return MDIFF_LIMIT;
    }
  }
  diff->status = MDIFF_FOUND;
  return 0;
}

// The bytes in which two buffers differ, eight at a time: a differing byte
// of x ^ y folds into its lowest bit, and the multiply sums those bits.
size_t count_differing(const uint8_t* a, const uint8_t* b, size_t len) {
  // kLow has the lowest bit of each byte set, one per byte.
  constexpr uint64_t kLow = 0x0101010101010101ULL;
  size_t n = 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    // The three shifts OR all eight bits of each byte into its bit 0; the shifts total 7, so no
    // bit from a neighbouring byte reaches it.
    uint64_t d = x ^ y;
    d |= d >> 4;
    d |= d >> 2;
    d |= d >> 1;
    // The multiply adds the eight low bits into the top byte, at most 8. If bytes 1 and 5 differ,
    // the result is 2.
    n += static_cast<size_t>(((d & kLow) * kLow) >> 56);
  }
  for (; i < len; ++i) n += a[i] != b[i];
  return n;
}

int compare(mem_diff* diff, int64_t offset, const void* a, size_t len, const void* b, size_t len_b,
            bool whole_first) {
  // Unequal lengths return before count or end change.
  if (len != len_b) {
    diff->status = MDIFF_LEN_DIFF;
    return MDIFF_LEN_DIFF;
  }
  // Block mode: equal buffers only move end; differing ones become a single record covering the
  // whole range.
  if (bs_mode(diff)) {
    if (memcmp(a, b, len) == 0) {
      diff->end = offset + static_cast<int64_t>(len);
      return 0;
    }
    return mem_diff_add_bs(diff, offset, static_cast<int64_t>(len));
  }
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  // With whole_first, a memcmp that finds the buffers equal skips the byte scan. mem_diff_add_diff
  // passes false.
  if (!whole_first || memcmp(pa, pb, len) != 0) {
    // Once the recorder is full only the count grows, unless the limit ends
    // the comparison.
    const bool stop = (diff->flag & MDIFF_STOP_AT_LIMIT) != 0;
    size_t i = 0;
    for (; i < len && (!diff->full || stop); ++i) {
      if (pa[i] == pb[i]) continue;
      const int r = record(diff, [&](void* rec) {
        auto* r8 = static_cast<mem_diff_byte_rec*>(rec);
        r8->offset = static_cast<uint64_t>(offset) + i;
        r8->a = pa[i];
        r8->b = pb[i];
      });
      // A negative return (no memory or limit) leaves end where the previous range put it.
      if (r < 0) return r;
    }
    // Bytes the loop did not reach are counted in bulk. If the recorder fills at i = 10 of 4096,
    // the loop ends at 11 and count_differing covers the other 4085.
    const size_t more = i < len ? count_differing(pa + i, pb + i, len - i) : 0;
    if (more > 0) {
      diff->count += static_cast<int64_t>(more);
      diff->status = MDIFF_FOUND;
    }
  }
  diff->end = offset + static_cast<int64_t>(len);
  return 0;
}

}  // namespace

mem_diff* mem_diff_new(int32_t flags, int32_t limit) {
  auto* diff = static_cast<mem_diff*>(os_zalloc(sizeof(mem_diff)));
  if (!diff) return nullptr;
  diff->flag = flags;
  diff->limit = limit;
  lbuf_cfg cfg{};
  cfg.name = "mem_diff";
  // The record size follows the mode, so the lbuf's blocks match the struct that readers of
  // mem_diff_get_list expect.
  cfg.item_size = (flags & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_rec) : sizeof(mem_diff_byte_rec);
  diff->list = lbuf_init(&cfg);
  if (!diff->list) {
    os_free(diff);
    return nullptr;
  }
  return diff;
}

void mem_diff_free(mem_diff* diff) {
  if (!diff) return;
  lbuf_exit(diff->list);
  os_free(diff);
}

int mem_diff_cmp(mem_diff* diff, int64_t offset, const void* a, size_t len, const void* b, size_t len_b) {
  return compare(diff, offset, a, len, b, len_b, true);
}

int mem_diff_add_diff(mem_diff* diff, int64_t offset, const void* a, size_t len, const void* b,
                      size_t len_b) {
  return compare(diff, offset, a, len, b, len_b, false);
}

int mem_diff_add_bs(mem_diff* ctx, int64_t offset, int64_t length) {
  OS_ASSERT(ctx->flag & MDIFF_BS_MODE);
  mem_diff* diff = ctx;
  const int r = record(
      diff, [&](void* rec) { static_cast<mem_diff_bs_rec*>(rec)->offset = static_cast<uint64_t>(offset); });
  // end moves even when record returns an error.
  diff->end = offset + length;
  return r;
}

void mem_diff_set_status(mem_diff* diff, int32_t status) { diff->status = status; }
int32_t mem_diff_get_status(const mem_diff* diff) { return diff->status; }
lbuf* mem_diff_get_list(const mem_diff* diff) { return diff->list; }
uint64_t mem_diff_get_list_count(const mem_diff* diff) { return lbuf_count(diff->list); }
int64_t mem_diff_get_count(const mem_diff* diff) { return diff->count; }
int64_t mem_diff_get_end(const mem_diff* diff) { return diff->end; }

int mem_is_all_byte(const void* buffer, int value, size_t length) {
  // A null buffer or zero length answers 0, never 1.
  if (!buffer || length == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (p[0] != static_cast<uint8_t>(value)) return 0;
  // Each byte equals its successor and the first equals value.
  return memcmp(p, p + 1, length - 1) == 0 ? 1 : 0;
}

size_t mem_replace_byte(void* buffer, size_t length, int from, int to) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    // from and to are compared and written as their low byte only.
    if (p[i] == static_cast<uint8_t>(from)) {
      p[i] = static_cast<uint8_t>(to);
      ++n;
    }
  }
  return n;
}

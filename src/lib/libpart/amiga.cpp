// Amiga Rigid Disk Block and its list of partition blocks (big-endian).
#define LOG_TAG "part"
#include <cstring>
#include <unordered_set>

#include "liblog/log2.h"
#include "libpal/memory/memory.h"
#include "libpart/part_ctx.h"

namespace {

constexpr int kRdbSearch = 15;
constexpr uint32_t kEnd = 0xFFFFFFFF;

// The block's own word count (at most the whole block) must sum to 0.
bool block_ok(const uint8_t* b, const char* id) {
  if (memcmp(b, id, 4) != 0) return false;
  uint32_t n = mem_get_u32(0, b, 4);
  if (n > 128) n = 128;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum += mem_get_u32(0, b, i * 4);
  return sum == 0;
}

}  // namespace

int amiga_get_parts(part_ctx* ctx) {
  LOG_DBG("sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
  uint8_t b[512];
  uint32_t next = kEnd;
  bool found = false;
  for (int s = 0; s < kRdbSearch && !found; s++) {
    const uint64_t off = static_cast<uint64_t>(s) * ctx->sector_size;
    if (!part_within(ctx, off, sizeof(b))) break;
    if (part_read(ctx, static_cast<int64_t>(off), b, sizeof(b)) != static_cast<ssize_t>(sizeof(b))) return -2;
    if (block_ok(b, "RDSK")) {
      found = true;
      next = mem_get_u32(0, b, 28);
    }
  }
  if (!found || next == kEnd) return -1;

  // The blocks link to each other; a link back to a block already read
  // would never end, and the device holds at most size / sector blocks.
  std::unordered_set<uint32_t> seen;
  const uint64_t sectors = static_cast<uint64_t>(ctx->src->size) / ctx->sector_size;
  while (next != kEnd) {
    const uint64_t off = static_cast<uint64_t>(next) * ctx->sector_size;
    if (!part_within(ctx, off, sizeof(b)))
      return part_refuse(ctx, "Amiga partition block %u lies beyond the device end", next);
    if (!seen.insert(next).second)
      return part_refuse(ctx, "Amiga partition list loops back to block %u", next);
    if (part_read(ctx, static_cast<int64_t>(off), b, sizeof(b)) != static_cast<ssize_t>(sizeof(b))) return -2;
    if (!block_ok(b, "PART")) return -1;
    const uint32_t surfaces = mem_get_u32(0, b, 140);
    const uint32_t per_track = mem_get_u32(0, b, 148);
    const uint32_t low = mem_get_u32(0, b, 164);
    const uint32_t high = mem_get_u32(0, b, 168);
    // Three 32-bit factors: the products are taken in 64 bits, and a
    // partition that does not fit the device is a broken block, not a
    // window somewhere else.
    uint64_t start = 0, count = 0;
    const uint64_t per_cyl = static_cast<uint64_t>(surfaces) * per_track;
    const uint64_t cyls = static_cast<uint64_t>(high) - low + 1;
    if (high < low || __builtin_mul_overflow(per_cyl, low, &start) ||
        __builtin_mul_overflow(per_cyl, cyls, &count) || count > sectors || start > sectors - count)
      return part_refuse(ctx,
                         "Amiga partition block %u (cylinders %u-%u of %u x %u blocks) lies beyond the device end",
                         next, low, high, surfaces, per_track);
    if (part_add(ctx, start, count, "") != 0) return -1;
    next = mem_get_u32(0, b, 16);
  }
  return 0;
}

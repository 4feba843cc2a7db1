// Apple partition map (big-endian).
#define LOG_TAG "part"
#include <cstring>

#include "liblog/log2.h"
#include "libpal/memory/memory.h"
#include "libpart/part_ctx.h"

namespace {
constexpr uint16_t kDriverMagic = 0x4552;
constexpr uint16_t kMapMagic = 0x504D;
}  // namespace

int apple_get_parts(part_ctx* ctx) {
  uint8_t head[4];
  if (part_read(ctx, 0, head, sizeof(head)) != static_cast<ssize_t>(sizeof(head))) return -2;
  const uint16_t magic = mem_get_u16(0, head, 0);
  if (magic != kDriverMagic) {
    LOG_DBG("bad magic (found 0x%x; wanted 0x%x)\n", magic, kDriverMagic);
    return -1;
  }
  // Each entry is read as 512 bytes at a multiple of block_size, so a smaller block size is
  // refused.
  const uint32_t block_size = mem_get_u16(0, head, 2);
  if (block_size < 512) return -1;
  LOG_DBG("size(grub_apple_part)=%d\n", 512);
  uint8_t e[512];
  // The first entry says how many there are; the map cannot reach past the
  // device's end.
  uint64_t count = 1;
  // count starts at 1 so that the first entry is read. That entry then replaces count with its
  // word at offset 4. A bad magic, the device end or a failed part_add stops the walk early.
  for (uint64_t i = 1; i <= count; i++) {
    const uint64_t off = i * block_size;
    if (!part_within(ctx, off, sizeof(e))) break;
    if (part_read(ctx, static_cast<int64_t>(off), e, sizeof(e)) != static_cast<ssize_t>(sizeof(e))) return -2;
    const uint16_t m = mem_get_u16(0, e, 0);
    if (m != kMapMagic) {
      LOG_DBG("partition %d: bad magic (found 0x%x; wanted 0x%x)\n", static_cast<int>(i - 1), m, kMapMagic);
      break;
    }
    if (i == 1) count = mem_get_u32(0, e, 4);
    char name[33];
    memcpy(name, e + 16, 32);
    name[32] = '\0';
    // Map blocks become device sectors. For example, block 64 with block_size 2048 on 512-byte
    // sectors gives 256.
    const uint64_t start = static_cast<uint64_t>(mem_get_u32(0, e, 8)) * block_size / ctx->sector_size;
    const uint64_t blocks = static_cast<uint64_t>(mem_get_u32(0, e, 12)) * block_size / ctx->sector_size;
    if (part_add(ctx, start, blocks, name) != 0) break;
  }
  // Returns -1 on every path; libpart_list_src decides by the list count whether anything was
  // found.
  return -1;
}

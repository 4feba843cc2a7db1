// SGI disk volume header (big-endian).
#define LOG_TAG "part"
#include "libpal/memory/memory.h"
#include "libpart/part_ctx.h"

namespace {
constexpr uint32_t kDvhMagic = 0x0BE5A941;
constexpr size_t kSlots = 312;
constexpr int kWholeVolumeSlot = 10;
}  // namespace

int dvh_get_parts(part_ctx* ctx) {
  uint8_t vh[512];
  if (part_read(ctx, 0, vh, sizeof(vh)) != static_cast<ssize_t>(sizeof(vh))) return -2;
  if (mem_get_u32(0, vh, 0) != kDvhMagic) return -1;
  uint32_t sum = 0;
  // The 128 big-endian words of the header must wrap to a sum of 0.
  for (size_t i = 0; i < sizeof(vh); i += 4) sum += mem_get_u32(0, vh, i);
  if (sum != 0) return -1;
  // 16 slots of 12 bytes start at offset 312: the block count at +0 and the start at +4.
  for (int slot = 0; slot < 16; slot++) {
    const size_t off = kSlots + static_cast<size_t>(slot) * 12;
    const uint32_t blocks = mem_get_u32(0, vh, off);
    // Empty slots and slot 10 are skipped.
    if (blocks == 0 || slot == kWholeVolumeSlot) continue;
    if (part_add(ctx, mem_get_u32(0, vh, off + 4), blocks, "") != 0) return -1;
  }
  return 0;
}

// GUID partition table behind a protective MBR (little-endian).
#define LOG_TAG "part"
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/memory.h"
#include "libpal/string/str_utf.h"
#include "libpart/part_ctx.h"

namespace {

constexpr int kMaxScale = 6;  // logical sectors up to 64 device sectors
constexpr int kNameChars = 36;
constexpr uint32_t kMinEntry = 128;  // the fields read end at byte 128
// Tables in use hold 128 entries of 128 bytes (16 KiB); tools let them grow,
// but an array larger than this is a header that cannot be trusted, not a
// table to read entry by entry up to the device's end.
constexpr uint32_t kMaxArray = 1u << 20;

void entry_name(const uint8_t* e, char* out, size_t size) {
  uint16_t name16[kNameChars + 1];
  for (int i = 0; i < kNameChars; i++) name16[i] = mem_get_u16(1, e, 56 + static_cast<size_t>(i) * 2);
  name16[kNameChars] = 0;
  str_utf16_to_utf8_buf(name16, out, size);
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

int gpt_get_parts(part_ctx* ctx) {
  uint8_t* s = ctx->buf.data();
  const uint32_t ss = ctx->sector_size;
  int scale = -1;
  for (int k = 0; k <= kMaxScale; k++) {
    const uint64_t off = static_cast<uint64_t>(ss) << k;
    if (!part_within(ctx, off, ss)) break;
    if (part_read(ctx, static_cast<int64_t>(off), s, ss) != static_cast<ssize_t>(ss)) return -2;
    if (memcmp(s, "EFI PART", 8) == 0) {
      scale = k;
      break;
    }
  }
  if (scale < 0) return -1;
  const uint64_t array_lba = mem_get_u64(1, s, 72);
  const uint32_t count = mem_get_u32(1, s, 80);
  const uint32_t esize = mem_get_u32(1, s, 84);
  // Entries in use are 128 bytes, or a larger power of two that still fits a
  // sector; any other size is a header that cannot be trusted.
  if (esize < kMinEntry || esize > ss || ss % esize != 0)
    return part_refuse(ctx, "GPT entry size %u does not fit a %u-byte sector", esize, ss);
  const uint64_t max_lba = (static_cast<uint64_t>(ctx->src->size) / ss) >> scale;
  if (array_lba == 0 || array_lba >= max_lba)
    return part_refuse(ctx, "GPT entry array at LBA %llu lies beyond the device end",
                       static_cast<unsigned long long>(array_lba));
  const uint64_t off = (array_lba << scale) * ss;
  const uint64_t bytes = static_cast<uint64_t>(count) * esize;
  if (!part_within(ctx, off, bytes))
    return part_refuse(ctx, "GPT of %u entries of %u bytes does not fit the device", count, esize);
  if (bytes > kMaxArray)
    return part_refuse(ctx, "GPT of %u entries of %u bytes exceeds the %u-byte limit of an entry array", count,
                       esize, kMaxArray);

  std::vector<uint8_t> array(static_cast<size_t>(bytes));
  if (bytes != 0 && part_read(ctx, static_cast<int64_t>(off), array.data(), array.size()) !=
                        static_cast<ssize_t>(array.size()))
    return -2;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* e = array.data() + static_cast<size_t>(i) * esize;
    if (all_zero(e, 16)) continue;
    const uint64_t first = mem_get_u64(1, e, 32);
    const uint64_t last = mem_get_u64(1, e, 40);
    char name[256];
    entry_name(e, name, sizeof(name));
    ctx->type = PART_GPT;
    if (part_add(ctx, first << scale, (last + 1 - first) << scale, name) != 0) return -1;
  }
  return 0;
}

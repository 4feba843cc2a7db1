// PC master boot record and its chain of extended boot records
// (little-endian).
#define LOG_TAG "part"
#include "liblog/log2.h"
#include "libpal/memory/memory.h"
#include "libpart/part_ctx.h"

namespace {

// kEntries is the byte offset of the four-entry table within the sector.
constexpr size_t kEntries = 446;
// Caps the table sectors get_extended_parts reads in one listing, counted in ctx->ext_reads.
constexpr int kMaxTableSectors = 128;

bool has_signature(const uint8_t* s) { return s[510] == 0x55 && s[511] == 0xAA; }
// On the 64-byte table of four 16-byte entries.
uint8_t entry_type(const uint8_t* t, int i) { return t[i * 16 + 4]; }
// Start and count are little-endian sector numbers at bytes 8 and 12 of each entry.
uint32_t entry_start(const uint8_t* t, int i) { return mem_get_u32(1, t, i * 16 + 8); }
uint32_t entry_count(const uint8_t* t, int i) { return mem_get_u32(1, t, i * 16 + 12); }
// Masking bit 7 lets both 0x05 and 0x85 count as extended, along with 0x0F.
bool is_extended(uint8_t t) { return (t & 0x7F) == 0x05 || t == 0x0F; }

}  // namespace

int dos_get_parts(part_ctx* ctx) {
  LOG_DBG("==>\n");
  // Reset so the loop check compares only with records of this listing.
  ctx->last_ext_start = -1;
  uint8_t* s = ctx->buf.data();
  const ssize_t n = part_read(ctx, 0, s, ctx->sector_size);
  if (n < 0) return -2;
  if (n != static_cast<ssize_t>(ctx->sector_size)) {
    LOG_DBG("read_len %d!=%d error\n", static_cast<int>(n), static_cast<int>(ctx->sector_size));
    return -2;
  }
  if (!has_signature(s)) {
    LOG_DBG("invalid magaic\n");
    return -1;
  }
  const uint8_t* t = s + kEntries;
  // A 0xEE entry anywhere in the table hands the whole listing to the GPT reader.
  for (int i = 0; i < 4; i++)
    if (entry_type(t, i) == 0xEE) return gpt_get_parts(ctx);
  bool any_start = false;
  for (int i = 0; i < 4; i++) {
    // Each flag byte must be 0x00 or 0x80; any other value means the sector is not taken as an
    // MBR.
    if ((t[i * 16] & 0x7F) != 0) return -1;
    if (entry_start(t, i) != 0) any_start = true;
  }
  if (!any_start) return -1;
  // The MBR is read as a table at sector 0 with base 0.
  return get_extended_parts(ctx, 0, 0);
}

int get_extended_parts(part_ctx* ctx, uint64_t start, uint64_t base) {
  LOG_DBG("start=%llu relative=%llu ==>\n", static_cast<unsigned long long>(start),
          static_cast<unsigned long long>(base));
  // At the cap, the result is 0, so entries already added are kept.
  if (ctx->ext_reads >= kMaxTableSectors) {
    LOG_WARN("too much nesting exit\n");
    return 0;
  }
  ctx->ext_reads++;
  // Only the record just read is compared, which stops a record that links to itself; longer loops
  // end at kMaxTableSectors.
  if (static_cast<int64_t>(start) == ctx->last_ext_start) {
    LOG_WARN("enter circular read exit\n");
    return 0;
  }
  const uint64_t off = start << ctx->sector_shift;
  // The shift is checked before use. With sector_shift 9, any start above 2^55 - 1 would overflow.
  if (start > (UINT64_MAX >> ctx->sector_shift) || !part_within(ctx, off, ctx->sector_size)) {
    LOG_WARN("extended boot record at sector %llu lies beyond the device end\n",
             static_cast<unsigned long long>(start));
    return -1;
  }
  uint8_t* s = ctx->buf.data();
  const ssize_t n = part_read(ctx, static_cast<int64_t>(off), s, ctx->sector_size);
  if (n < 0) return -2;
  if (n != static_cast<ssize_t>(ctx->sector_size)) {
    LOG_ERR("read len %d!=%d error\n", static_cast<int>(n), static_cast<int>(ctx->sector_size));
    return -2;
  }
  if (!has_signature(s)) {
    LOG_DBG("sector=%lld sec_size=%d size=%lld invalid magaic\n", static_cast<long long>(start),
            static_cast<int>(ctx->sector_size), static_cast<long long>(ctx->src->size));
    return -1;
  }
  ctx->last_ext_start = static_cast<int64_t>(start);
  // The recursion below reuses the sector buffer.
  uint8_t t[64];
  for (int i = 0; i < 64; i++) t[i] = s[kEntries + i];
  for (int i = 0; i < 4; i++) {
    const uint8_t type = entry_type(t, i);
    LOG_VERB("sys_ind=%02x\n", type);
    if (type == 0 || is_extended(type)) continue;
    ctx->type = PART_MBR;
    // Data partitions are relative to this record's own sector.
    const uint64_t vstart = start + entry_start(t, i);
    if (part_add(ctx, vstart, entry_count(t, i), dos_type_name(type)) != 0) return -1;
    LOG_VERB("find vol_start=%llu\n", static_cast<unsigned long long>(vstart));
  }
  for (int i = 0; i < 4; i++) {
    const uint8_t type = entry_type(t, i);
    if (!is_extended(type)) continue;
    LOG_VERB("extended sys_ind=%02x call\n", type);
    // Links are relative to base, the start of the first extended partition. For example, the MBR
    // links to 2048, so next is 2048 and base becomes 2048. An EBR there linking to 1000 gives
    // 3048, and base stays 2048.
    const uint64_t next = base + entry_start(t, i);
    const int rc = get_extended_parts(ctx, next, start == 0 ? next : base);
    // Any nonzero result stops the walk and is passed up unchanged.
    if (rc != 0) return rc;
  }
  LOG_DBG("<==\n");
  return 0;
}

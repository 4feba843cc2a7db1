// Listing the volumes of a device: the readers in turn, then the whole device.
#define LOG_TAG "part"
#include "libpart/libpart.h"

#include <cstdarg>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"
#include "libpart/part_ctx.h"

namespace {

constexpr size_t kErrSize = 4096;

const char* last_error(const part_source* src) {
  // A source without last_error, or one that returns null, reports "read error".
  const char* text = src->last_error != nullptr ? src->last_error(src->user) : nullptr;
  return text != nullptr ? text : "read error";
}

}  // namespace

ssize_t part_read(part_ctx* ctx, int64_t off, void* buf, size_t len) {
  // The callback's count is returned as is, so callers compare it with the length they asked for.
  return ctx->src->read(ctx->src->user, off, buf, len);
}

int part_within(const part_ctx* ctx, uint64_t off, uint64_t len) {
  const uint64_t size = static_cast<uint64_t>(ctx->src->size);
  // Comparing off with size - len avoids overflow in off + len. For example, size 1000, off 600
  // and len 500 gives 600 > 500, so the result is 0.
  return len <= size && off <= size - len ? 1 : 0;
}

int part_add(part_ctx* ctx, uint64_t start, uint64_t count, const char* name) {
  // Each entry is allocated separately, and the vector holds its pointer. If the push fails, the
  // entry is freed here, and count always mirrors entries.len.
  auto* e = static_cast<part_entry*>(os_calloc(1, sizeof(part_entry)));
  if (e == nullptr) return -1;
  e->start = start;
  e->count = count;
  str_safecopy_trunc(e->name, sizeof(e->name), name != nullptr ? name : "");
  if (str_vector_push_back(&ctx->list->entries, reinterpret_cast<const char*>(e)) != 0) {
    os_free(e);
    return -1;
  }
  ctx->list->count = ctx->list->entries.len;
  return 0;
}

int part_refuse(part_ctx* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // PART_BAD_TABLE is mapped to -1 by libpart_list_src, with this text left in errtext.
  str_vsprintf_s(ctx->errtext, kErrSize, fmt, ap);
  va_end(ap);
  LOG_ERR("%s\n", ctx->errtext);
  return PART_BAD_TABLE;
}

void libpart_free(part_list* list) {
  if (list == nullptr) return;
  // A null list is ignored; each entry is freed before the vector itself.
  for (uint32_t i = 0; i < list->entries.len; i++) os_free(list->entries.items[i]);
  list->entries.len = 0;
  str_vector_destroy(&list->entries);
  list->count = 0;
}

const char* libpart_type_name(uint32_t type) {
  static const char* const names[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
  // The indices match the PART_* values.
  return type < sizeof(names) / sizeof(names[0]) ? names[type] : "UNKOWN";
}

int libpart_list_src(const part_source* src, part_list* list, char* errtext) {
  errtext[0] = '\0';
  str_vector_init(&list->entries, STR_VEC_PTR);
  list->count = 0;
  if (src->sector_size == 0 || src->size < static_cast<int64_t>(src->sector_size)) {
    LOG_DBG("size=%llu sector_bytes=%u\n", static_cast<unsigned long long>(src->size), src->sector_size);
    str_safecopy(errtext, kErrSize, "invalid image file size");
    return -1;
  }
  part_ctx ctx{};
  ctx.src = src;
  ctx.sector_size = src->sector_size;
  while ((1u << ctx.sector_shift) < ctx.sector_size) ctx.sector_shift++;
  // One sector of scratch space, shared by the MBR and GPT readers.
  ctx.buf.assign(ctx.sector_size, 0);
  ctx.list = list;
  ctx.last_ext_start = -1;
  ctx.errtext = errtext;

  // Memory disks skip every reader and get the single whole-device entry.
  if (src->is_kmem == 0) {
    struct reader {
      int (*fn)(part_ctx*);
      uint32_t type;
      const char* failed;
    };
    static const reader readers[] = {{dvh_get_parts, PART_SGI, "dvh_get_parts failed"},
                                     {amiga_get_parts, PART_AMIGA, "amiga_get_parts failed"},
                                     {apple_get_parts, PART_APPLE, "apple_get_parts failed"},
                                     {dos_get_parts, PART_NONE, "dos_get_parts failed"}};
    for (const reader& r : readers) {
      // PART_NONE leaves the type as it was; the MBR reader sets PART_MBR or PART_GPT itself when
      // it adds an entry.
      if (r.type != PART_NONE) ctx.type = r.type;
      const int rc = r.fn(&ctx);
      // Only a read failure or a refused table ends the listing, and any entries already added are
      // discarded. -1 means "not this format" and moves on to the next reader.
      if (rc == -2 || rc == PART_BAD_TABLE) {
        LOG_DBG("%s\n", r.failed);
        if (rc == -2) str_safecopy_trunc(errtext, kErrSize, last_error(src));
        libpart_free(list);
        return rc == -2 ? -2 : -1;
      }
      // The first reader that adds any entry wins, whatever its return code.
      if (list->count > 0) break;
    }
  }
  if (list->count == 0) {
    ctx.type = PART_NONE;
    // The whole device in whole sectors. For example, 1,000,000 bytes on 512-byte sectors gives
    // 1953, and the last 64 bytes are dropped.
    if (part_add(&ctx, 0, static_cast<uint64_t>(src->size) / src->sector_size, "disk or volume") != 0) {
      str_safecopy(errtext, kErrSize, "Memory allocation failed.");
      return -1;
    }
  }
  // These fields are set only on success.
  list->size = src->size;
  list->sector_size = src->sector_size;
  list->type = ctx.type;
  list->type_name = libpart_type_name(ctx.type);
  str_safecopy_trunc(list->info, sizeof(list->info), src->info);
  return 0;
}

int libpart_list_vol(const part_list* list, int vol_idx, int64_t* start, int64_t* size, char* errtext) {
  // Volumes are numbered from 1.
  if (vol_idx < 1 || static_cast<uint32_t>(vol_idx) > list->count) {
    str_sprintf_s(errtext, kErrSize, "vol_idx=%d valid values: 1-%d", vol_idx, static_cast<int>(list->count));
    return -1;
  }
  const part_entry* e = part_at(list, static_cast<uint32_t>(vol_idx - 1));
  // Start and count come from the disk: a product that would not fit is a
  // broken table, not a window somewhere else.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) / list->sector_size;
  // Checking both values against INT64_MAX / sector_size keeps each byte product within int64_t.
  // With 512-byte sectors the limit is 2^54 - 1.
  if (e->start > limit || e->count > limit) {
    str_sprintf_s(errtext, kErrSize, "volume %d lies beyond the device end [start=%llu count=%llu]", vol_idx,
                  static_cast<unsigned long long>(e->start), static_cast<unsigned long long>(e->count));
    return -1;
  }
  *start = static_cast<int64_t>(e->start * list->sector_size);
  *size = static_cast<int64_t>(e->count * list->sector_size);
  return 0;
}

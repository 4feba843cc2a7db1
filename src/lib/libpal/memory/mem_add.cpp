/*
 * Accumulates fixed-length byte records into per-position 32-bit sums, and can keep a copy of each
 * record in an r_count-slot table. mem_add_buf adds under the mutex. The sums travel as
 * comma-separated hex through mem_add_get_sum and mem_add_set_sum, and kept records as
 * '|'-separated hex. mem_add_sum_crc8 condenses each sum to one byte, and total is changed only by
 * mem_add_buf.
 */
#include "libpal/memory/mem_add.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

mem_add* mem_add_malloc(int32_t len, int32_t r_count, const char* saved_sums) {
  if (len <= 0 || r_count < 0) return nullptr;
  auto* ctx = static_cast<mem_add*>(os_zalloc(sizeof(mem_add)));
  if (ctx == nullptr) return nullptr;
  ctx->len = len;
  ctx->r_count = r_count;
  // sum_size is the byte size of the sums array, and hex_size fits one record as hex plus a NUL:
  // len 4 gives 16 and 9.
  ctx->sum_size = 4 * len;
  ctx->hex_size = 2 * len + 1;
  ctx->sum = static_cast<uint32_t*>(os_calloc(len, sizeof(uint32_t)));
  ctx->hex = static_cast<char*>(os_zalloc(ctx->hex_size));
  if (r_count > 0) ctx->records = static_cast<uint8_t*>(os_calloc(r_count, len));
  ctx->mutex = os_mutex_new();
  if (ctx->sum == nullptr || ctx->hex == nullptr || ctx->mutex == nullptr ||
      (r_count > 0 && ctx->records == nullptr)) {
    mem_add_free(ctx);
    return nullptr;
  }
  // Saved sums that fail to parse are only logged; the context is still returned, with zeroed
  // sums.
  if (saved_sums != nullptr && saved_sums[0] != '\0' && mem_add_set_sum(ctx, saved_sums) != 0) {
    LOG_ERR("set_sum [%s] failed\n", saved_sums);
  }
  return ctx;
}

void mem_add_buf(mem_add* ctx, const uint8_t* buf, int32_t r_idx) {
  OS_ASSERT(buf != NULL);
  // Without records there is no slot for the index to name.
  if (ctx->r_count > 0) OS_ASSERT(r_idx >= 0 && r_idx < ctx->r_count);
  os_mutex_guard g(ctx->mutex);
  // The record goes into the slot r_idx the caller names, while now_r_count counts adds;
  // mem_add_get_record prints that many slots.
  if (ctx->r_count > 0) memcpy(ctx->records + static_cast<size_t>(r_idx) * ctx->len, buf, ctx->len);
  for (int32_t i = 0; i < ctx->len; i++) ctx->sum[i] += buf[i];
  ctx->now_r_count++;
  ctx->total++;
}

int mem_add_get_sum(mem_add* ctx, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  // For sums 0x1a and 3 this builds "1a,3," and the trailing comma is then dropped, giving "1a,3".
  for (int32_t i = 0; i < ctx->len; i++) strcat_printf(out, size, "%x,", ctx->sum[i]);
  const size_t n = strlen(out);
  if (n > 0 && out[n - 1] == ',') out[n - 1] = '\0';
  return 0;
}

int mem_add_set_sum(mem_add* ctx, const char* text) {
  str_vector v;
  str_vector_init(&v, 0);
  str_split(text, ",", &v);
  int ret = -1;
  // A list with the wrong field count leaves the sums unchanged and returns -1; now_r_count is
  // reset either way.
  if (v.len == static_cast<uint32_t>(ctx->len)) {
    for (int32_t i = 0; i < ctx->len; i++) ctx->sum[i] = str_ato32x(v.items[i]);
    ret = 0;
  }
  str_vector_destroy(&v);
  ctx->now_r_count = 0;
  return ret;
}

int mem_add_get_record(mem_add* ctx, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (ctx->r_count == 0) return 0;  // records are not kept
  OS_ASSERT(ctx->now_r_count <= ctx->r_count);
  for (int32_t r = 0; r < ctx->now_r_count; r++) {
    str_bin_to_hex(ctx->records + static_cast<size_t>(r) * ctx->len, ctx->len, ctx->hex, ctx->hex_size);
    strcat_printf(out, size, "%s|", ctx->hex);
  }
  const size_t n = strlen(out);
  if (n > 0 && out[n - 1] == '|') out[n - 1] = '\0';
  return 0;
}

int mem_add_sum_crc8(mem_add* ctx, uint8_t* out, size_t size) {
  if (size < static_cast<size_t>(ctx->len)) return -1;
  for (int32_t i = 0; i < ctx->len; i++) {
    const uint32_t w = ctx->sum[i];
    const uint8_t be[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                           static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
    // Each sum goes to hash_crc8 as its four big-endian bytes, so out gets one byte per position.
    out[i] = hash_crc8(be, 4, 0);
  }
  return 0;
}

void mem_add_reset(mem_add* ctx) {
  memset(ctx->sum, 0, ctx->sum_size);
  ctx->now_r_count = 0;
}

// Unlike mem_add_reset, this keeps the sums and only forgets the kept records.
void mem_add_clear(mem_add* ctx) { ctx->now_r_count = 0; }

uint64_t mem_add_get_total(mem_add* ctx) { return ctx->total; }

int mem_add_free(mem_add* ctx) {
  if (ctx == nullptr) return 0;
  os_mutex_free(ctx->mutex);
  os_free(ctx->records);
  os_free(ctx->hex);
  os_free(ctx->sum);
  os_free(ctx);
  return 0;
}

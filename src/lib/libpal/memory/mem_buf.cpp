/*
 * Keeps one realloc'd byte array with a length and a capacity rounded up to 4096-byte grains.
 * Appends reserve room for the bytes plus a trailing NUL, and grow to twice what they need.
 */
#include "libpal/memory/mem_buf.h"

#include <cstring>

#include "libpal/env/malloc.h"

namespace {
constexpr size_t kGrain = 4096;
}

void mem_buf_zero(mem_buf* buf) { memset(buf, 0, sizeof *buf); }

int mem_buf_init(mem_buf* buf, uint32_t capacity) {
  mem_buf_zero(buf);
  return mem_buf_reserve(buf, capacity);
}

int mem_buf_reserve(mem_buf* buf, size_t n) {
  if (n <= buf->capacity) return 0;
  // Rounds n up to a multiple of kGrain: n = 5000 gives 8192.
  const size_t capacity = (n + kGrain - 1) / kGrain * kGrain;
  // The capacity field is uint32_t, so a rounded size above UINT32_MAX is refused.
  if (capacity > UINT32_MAX) return -1;
  void* data = os_realloc(buf->data, capacity);
  if (!data) return -1;
  buf->data = static_cast<uint8_t*>(data);
  buf->capacity = static_cast<uint32_t>(capacity);
  return 0;
}

int mem_buf_append(mem_buf* buf, const void* bytes, size_t n) {
  if (!buf->data && mem_buf_reserve(buf, kGrain) < 0) return -1;
  // need counts the trailing NUL, so len + n + 1 bytes must fit.
  const size_t need = buf->len + n + 1;
  // Growth asks for twice the need: len 4000 plus 200 needs 4201, reserves 8402, rounded to 12288.
  if (need > buf->capacity && mem_buf_reserve(buf, 2 * need) < 0) return -1;
  if (n) memcpy(buf->data + buf->len, bytes, n);
  buf->len += static_cast<uint32_t>(n);
  buf->data[buf->len] = 0;
  return 0;
}

int mem_buf_set_len(mem_buf* buf, uint32_t n) {
  if (mem_buf_reserve(buf, n) < 0) return -1;
  buf->len = n;
  return 0;
}

void mem_buf_clear(mem_buf* buf) {
  buf->len = 0;
  if (buf->data) buf->data[0] = 0;
}

void mem_buf_exit(mem_buf* buf) {
  os_free(buf->data);
  mem_buf_zero(buf);
}

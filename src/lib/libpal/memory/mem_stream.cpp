/*
 * Keeps two kinds of in-memory stream. A read stream owns a private copy of its bytes and hands
 * them out from pos until pos reaches size; take_buf frees that copy and adopts another buffer's
 * bytes from position 0. A write stream is a plain mem_buf, reserved at 4096 bytes, that collects
 * appends until take hands the bytes over.
 */
#include "libpal/memory/mem_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "libpal/env/malloc.h"

mem_rstream* mem_rstream_new(const void* data, size_t size) {
  auto* s = static_cast<mem_rstream*>(os_calloc(1, sizeof(mem_rstream)));
  if (!s) return nullptr;
  // With size 0 no buffer is allocated; data stays null from the calloc, and every read returns 0
  // because pos already equals size.
  if (size) {
    s->data = static_cast<uint8_t*>(os_malloc(size));
    if (!s->data) {
      os_free(s);
      return nullptr;
    }
    memcpy(s->data, data, size);
  }
  s->size = size;
  return s;
}

size_t mem_rstream_read(mem_rstream* s, void* buf, size_t n) {
  if (!s || s->pos >= s->size) return 0;
  const size_t got = std::min(n, s->size - s->pos);
  memcpy(buf, s->data + s->pos, got);
  s->pos += got;
  return got;
}

void mem_rstream_take_buf(mem_rstream* s, mem_buf* mb) {
  os_free(s->data);
  s->data = mb->data;
  s->size = mb->len;
  s->pos = 0;
  mem_buf_zero(mb);
}

void mem_rstream_free(mem_rstream* s) {
  if (!s) return;
  os_free(s->data);
  os_free(s);
}

mem_buf* mem_wstream_new() {
  auto* s = static_cast<mem_buf*>(os_calloc(1, sizeof(mem_buf)));
  if (s && mem_buf_init(s, 4096) < 0) {
    os_free(s);
    return nullptr;
  }
  return s;
}

long mem_wstream_write(mem_buf* s, const void* data, size_t n) {
  // Counts above LONG_MAX are refused so that the count returned as a long stays positive.
  if (!s || n > static_cast<size_t>(LONG_MAX) || mem_buf_append(s, data, n) < 0) return -1;
  return static_cast<long>(n);
}

uint8_t* mem_wstream_take(mem_buf* s, size_t* len) {
  *len = s->len;
  uint8_t* out = s->data;
  // An empty stream yields null rather than a buffer of no bytes; *len is 0 then.
  if (s->len == 0) {
    os_free(out);
    out = nullptr;
  }
  mem_buf_zero(s);
  return out;
}

void mem_wstream_clear(mem_buf* s) {
  if (s) mem_buf_clear(s);
}

void mem_wstream_free(mem_buf* s) {
  if (!s) return;
  mem_buf_exit(s);
  os_free(s);
}

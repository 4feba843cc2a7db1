// A pair of small memory streams: a read stream over a private copy of some
// bytes, and a write stream that collects appended bytes in a mem_buf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/mem_buf.h"

struct mem_rstream {
  uint8_t* data;  // owned
  size_t pos;
  size_t size;
};

// A stream over a copy of size bytes of data, or null when memory runs out.
mem_rstream* mem_rstream_new(const void* data, size_t size);
// Copies at most the n bytes left from the position and advances it; the
// count copied (0 at the end).
size_t mem_rstream_read(mem_rstream* s, void* buf, size_t n);
// Drops the stream's data and takes over mb's bytes; mb is left empty and
// the position returns to 0.
void mem_rstream_take_buf(mem_rstream* s, mem_buf* mb);
void mem_rstream_free(mem_rstream* s);

// A write stream with 4096 bytes reserved, or null.
mem_buf* mem_wstream_new();
// Appends n bytes: n, or -1 when memory runs out (nothing appended).
long mem_wstream_write(mem_buf* s, const void* data, size_t n);
// Hands the written bytes to the caller (os_free) with their count in *len,
// or null when nothing was written; the stream is left empty.
uint8_t* mem_wstream_take(mem_buf* s, size_t* len);
void mem_wstream_clear(mem_buf* s);
void mem_wstream_free(mem_buf* s);

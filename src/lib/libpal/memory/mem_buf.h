// A small growable byte buffer whose data stays NUL-terminated after
// appends. The capacity is a multiple of 4096.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_buf {
  uint8_t* data;  // owned
  uint32_t len;
  uint32_t capacity;
};

void mem_buf_zero(mem_buf* buf);
// Zeroes the fields and reserves capacity bytes. 0 or -1.
int mem_buf_init(mem_buf* buf, uint32_t capacity);
// Grows to at least n bytes (rounded up to 4096). 0 or -1 (data kept).
int mem_buf_reserve(mem_buf* buf, size_t n);
// Appends n bytes and a NUL after them. 0 or -1.
int mem_buf_append(mem_buf* buf, const void* bytes, size_t n);
// Reserves n bytes and sets len to n. 0 or -1.
int mem_buf_set_len(mem_buf* buf, uint32_t n);
// len 0 and a NUL at the start.
void mem_buf_clear(mem_buf* buf);
// Frees the data and zeroes the fields.
void mem_buf_exit(mem_buf* buf);

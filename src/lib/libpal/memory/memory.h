// Process memory facts and integers at a byte offset in a chosen byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Page size in bytes (alignment of page-aligned buffers) and physical memory
// in bytes; set by mem_init (4096 and 0 until then).
extern int32_t mem_pagesize;
extern uint64_t mem_phys_size;

// Reads the page size (4096, with a warning, when the system gives none) and
// the physical memory size.
void mem_init();

// Integers at buf + off, any alignment. NOTE the opposite senses of the flag:
// readers take big-endian order for flag 0 and little-endian otherwise;
// writers take little-endian order for flag 0 and big-endian otherwise.
uint16_t mem_get_u16(int flag, const void* buf, size_t off);
uint32_t mem_get_u32(int flag, const void* buf, size_t off);
uint64_t mem_get_u64(int flag, const void* buf, size_t off);
void mem_set_u16(int flag, void* buf, size_t off, uint16_t v);
void mem_set_u32(int flag, void* buf, size_t off, uint32_t v);
void mem_set_u64(int flag, void* buf, size_t off, uint64_t v);

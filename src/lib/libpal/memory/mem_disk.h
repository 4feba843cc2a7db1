// A byte-addressed disk held in process memory. Pages are allocated only
// when first written; unwritten ranges read as zeros, so a disk of many
// gigabytes costs what was written plus its page table.
//
// Not locked: one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_disk {
  uint8_t** table;  // one page pointer per page, null = never written
  int64_t pages;
  int64_t size;       // bytes
  int32_t page_size;  // bytes, a power of two
};

// Pages of 64 KiB below 1 GiB, 256 KiB below 1 TiB, 1 MiB below 1 PiB, else
// 16 MiB; doubled while the page table would pass 1 GiB. Null when memory
// runs out, for a negative size, or when no page size keeps the table
// within 1 GiB.
mem_disk* mem_disk_alloc(int64_t size);
void mem_disk_free(mem_disk* disk);

// The bytes moved: the range is cut at the disk's end. -1 for an offset
// below 0 or at or past the end, or when a page cannot be allocated (pages
// written before it keep their data).
int64_t mem_disk_write(mem_disk* disk, const void* buffer, size_t length, int64_t offset);
int64_t mem_disk_read(mem_disk* disk, void* buffer, size_t length, int64_t offset);

/*
 * Keeps a sparse disk in process memory. mem_disk_alloc picks a page size from the disk size and
 * allocates a null-filled table of page pointers. Read and write both go through walk_pages, which
 * splits a range at page boundaries and clips it at the disk's end. Write allocates a zeroed page
 * the first time a range touches it. Read copies from present pages and writes zeros for absent
 * ones. Free releases each page and then the table.
 */
#include "libpal/memory/mem_disk.h"

#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;
constexpr int64_t kPiB = int64_t{1} << 50;
constexpr int64_t kMaxTable = kGiB;

int64_t first_page_size(int64_t size) {
  if (size < kGiB) return 64 << 10;
  if (size < kTiB) return 256 << 10;
  if (size < kPiB) return 1 << 20;
  return 16 << 20;
}

// Ceiling division: 100 KiB with 64 KiB pages gives 2 pages.
int64_t page_count(int64_t size, int64_t page_size) { return size / page_size + (size % page_size != 0); }

// Calls fn(page index, position in page, position in range, piece length)
// for each page piece of [offset, offset + length) cut at the disk's end;
// stops with -1 when fn fails. Returns the bytes covered, or -1.
template <typename F>
int64_t walk_pages(const mem_disk* disk, size_t length, int64_t offset, F fn) {
  // A size-0 disk rejects every offset, since offset >= size holds for all of them.
  if (!disk || offset < 0 || offset >= disk->size) return -1;
  // The length is clipped to the bytes left: offset 1000 on a 1024-byte disk with length 100 gives
  // end 1024, so 24 bytes move.
  const int64_t end = offset + static_cast<int64_t>(std::min<uint64_t>(length, disk->size - offset));
  for (int64_t pos = offset; pos < end;) {
    const int64_t index = pos / disk->page_size;
    const int64_t in_page = pos % disk->page_size;
    // A piece stops at the page boundary: with 64 KiB pages, pos 65000 and 2000 bytes left gives
    // 536.
    const int64_t piece = std::min(end - pos, disk->page_size - in_page);
    if (fn(index, static_cast<size_t>(in_page), static_cast<size_t>(pos - offset),
           static_cast<size_t>(piece)) < 0)
      return -1;
    pos += piece;
  }
  return end - offset;
}

}  // namespace

mem_disk* mem_disk_alloc(int64_t size) {
  if (size < 0) {
    LOG_ERR("size=%lld is negative\n", static_cast<long long>(size));
    return nullptr;
  }
  int64_t page_size = first_page_size(size);
  // The table holds pointers: its size is counted in pointers, not 4 bytes.
  while (page_count(size, page_size) * static_cast<int64_t>(sizeof(uint8_t*)) > kMaxTable) {
    // Stops once page_size reaches 1 GiB, since doubling again would pass the int32_t page_size
    // field.
    if (page_size & kGiB) {
      LOG_DBG("size=%lld page_size overflow\n", static_cast<long long>(size));
      return nullptr;
    }
    page_size <<= 1;
  }
  LOG_DBG("size=%lld disk->page_size=%d\n", static_cast<long long>(size), static_cast<int>(page_size));
  auto* disk = static_cast<mem_disk*>(os_zalloc(sizeof(mem_disk)));
  if (!disk) return nullptr;
  disk->pages = page_count(size, page_size);
  disk->size = size;
  disk->page_size = static_cast<int32_t>(page_size);
  // At least one slot is allocated so that a size-0 disk still has a table. calloc leaves every
  // pointer null, which reads as unwritten.
  disk->table = static_cast<uint8_t**>(os_calloc(std::max<int64_t>(disk->pages, 1), sizeof(uint8_t*)));
  if (!disk->table) {
    os_free(disk);
    return nullptr;
  }
  return disk;
}

void mem_disk_free(mem_disk* disk) {
  if (!disk) return;
  for (int64_t i = 0; i < disk->pages; ++i) os_free(disk->table[i]);
  os_free(disk->table);
  os_free(disk);
}

int64_t mem_disk_write(mem_disk* disk, const void* buffer, size_t length, int64_t offset) {
  const auto* src = static_cast<const uint8_t*>(buffer);
  return walk_pages(disk, length, offset, [&](int64_t index, size_t in_page, size_t pos, size_t n) {
    uint8_t*& page = disk->table[index];
    // The new page is zeroed, so the bytes around the written piece read as zeros later.
    if (!page) page = static_cast<uint8_t*>(os_zalloc(static_cast<size_t>(disk->page_size)));
    if (!page) {
      LOG_ERR("page %lld of %d bytes: no memory\n", static_cast<long long>(index), disk->page_size);
      return -1;
    }
    memcpy(page + in_page, src + pos, n);
    return 0;
  });
}

int64_t mem_disk_read(mem_disk* disk, void* buffer, size_t length, int64_t offset) {
  auto* dst = static_cast<uint8_t*>(buffer);
  return walk_pages(disk, length, offset, [&](int64_t index, size_t in_page, size_t pos, size_t n) {
    // A present page is copied; an absent one fills this piece of the caller's buffer with zeros.
    if (const uint8_t* page = disk->table[index])
      memcpy(dst + pos, page + in_page, n);
    else
      memset(dst + pos, 0, n);
    return 0;
  });
}

/*
 * Tests a sparse in-memory disk. mem_disk_alloc picks a page size from the disk size and keeps a
 * table of page pointers, each null until a write touches that page. Reads of unwritten places
 * give zeros, and reads and writes clip at the end but return -1 at or past it. Random traffic is
 * checked against a byte vector and a Python replay, and resident memory must follow the written
 * pages rather than the disk size.
 */
#include "libpal/memory/mem_disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// Counts the non-null table entries, which are the pages that writes have allocated.
int64_t written_pages(const mem_disk* d) {
  int64_t n = 0;
  for (int64_t i = 0; i < d->pages; ++i) n += d->table[i] != nullptr;
  return n;
}

// Resident set size in bytes, from /proc/self/statm.
int64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The page count is the size divided by the page size, rounded up: 2 GiB + 1 over 256 KiB gives
// 8192 pages plus one short page.
TEST(MemDisk, PageSizeByDiskSize) {
  const struct {
    int64_t size;
    int32_t page_size;
    int64_t pages;
  } cases[] = {{1, 64 << 10, 1},
               {512 * kMiB, 64 << 10, 8192},
               {kGiB - 1, 64 << 10, 16384},
               {2 * kGiB, 256 << 10, 8192},
               {2 * kGiB + 1, 256 << 10, 8193},
               {int64_t{2} << 40, 1 << 20, int64_t{2} << 20}};
  for (const auto& c : cases) {
    mem_disk* d = mem_disk_alloc(c.size);
    ASSERT_NE(d, nullptr) << c.size;
    EXPECT_EQ(d->page_size, c.page_size) << c.size;
    EXPECT_EQ(d->pages, c.pages) << c.size;
    EXPECT_EQ(d->size, c.size);
    mem_disk_free(d);
  }
  // No page size keeps a table of 8-byte pointers within 1 GiB.
  EXPECT_EQ(mem_disk_alloc(int64_t{1} << 62), nullptr);
  EXPECT_EQ(mem_disk_alloc(-1), nullptr);
}

TEST(MemDisk, EdgesAndClipping) {
  mem_disk* d = mem_disk_alloc(256 * 1024 + 100);  // five 64 KiB pages, the last one short
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> buf(100, 0xee);
  // Reading before any write fills the buffer with zeros and allocates no page.
  EXPECT_EQ(mem_disk_read(d, buf.data(), 100, 0), 100);
  EXPECT_EQ(buf, std::vector<uint8_t>(100, 0));
  EXPECT_EQ(written_pages(d), 0);

  // Ten bytes across the first page border allocate both pages.
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Offset 65531 puts five bytes at the end of page 0 and five at the start of page 1.
  EXPECT_EQ(mem_disk_write(d, ten, 10, 65536 - 5), 10);
  EXPECT_EQ(written_pages(d), 2);
  std::vector<uint8_t> around(20);
  // Reading from 65526 shows five zeros, the ten written bytes, then five zeros.
  EXPECT_EQ(mem_disk_read(d, around.data(), 20, 65536 - 10), 20);
  const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0};
  EXPECT_EQ(around, want);

  // At the end: the bytes actually moved; at or past it, and below 0: -1.
  EXPECT_EQ(mem_disk_write(d, ten, 10, d->size - 4), 4);
  EXPECT_EQ(mem_disk_read(d, around.data(), 20, d->size - 4), 4);
  EXPECT_EQ(std::vector<uint8_t>(around.begin(), around.begin() + 4), std::vector<uint8_t>({1, 2, 3, 4}));
  EXPECT_EQ(mem_disk_write(d, ten, 10, d->size), -1);
  EXPECT_EQ(mem_disk_read(d, around.data(), 10, d->size), -1);
  EXPECT_EQ(mem_disk_write(d, ten, 10, -1), -1);
  EXPECT_EQ(mem_disk_read(d, around.data(), 10, -5), -1);
  // A zero length at a valid offset returns 0 rather than -1.
  EXPECT_EQ(mem_disk_read(d, around.data(), 0, 0), 0);
  mem_disk_free(d);
}

// Random writes and reads against a byte vector, and the final content
// against python replaying the same writes.
TEST(MemDisk, RandomAccessAgainstModels) {
  // Three full pages plus 12345 bytes leave a short last page, so writes at high offsets get
  // clipped.
  const int64_t size = 3 * 65536 + 12345;
  mem_disk* d = mem_disk_alloc(size);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> model(static_cast<size_t>(size), 0);
  std::mt19937_64 rng(42);
  std::string ops;
  for (int i = 0; i < 400; ++i) {
    const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
    // One operation in three moves up to 150000 bytes, enough to span several 64 KiB pages; the
    // rest move under 700.
    const size_t len = rng() % 3 == 0 ? rng() % 150000 : rng() % 700;
    // moved is the count a call should return; for example, off = size - 10 with len 700 gives 10.
    const size_t moved = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), size - off));
    std::vector<uint8_t> data(len);
    if (rng() % 2) {
      const uint8_t seed = static_cast<uint8_t>(rng());
      // The data depends only on seed and k, so Python can rebuild each write from the logged off,
      // len and seed.
      for (size_t k = 0; k < len; ++k) data[k] = static_cast<uint8_t>(seed + k * 7);
      ASSERT_EQ(mem_disk_write(d, data.data(), len, off), static_cast<int64_t>(moved));
      std::copy(data.begin(), data.begin() + static_cast<long>(moved), model.begin() + off);
      ops += std::to_string(off) + " " + std::to_string(len) + " " + std::to_string(seed) + "\n";
    } else {
      ASSERT_EQ(mem_disk_read(d, data.data(), len, off), static_cast<int64_t>(moved));
      ASSERT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(moved), model.begin() + off))
          << i;
    }
  }
  std::vector<uint8_t> all(static_cast<size_t>(size));
  ASSERT_EQ(mem_disk_read(d, all.data(), all.size(), 0), size);
  EXPECT_EQ(all, model);
  mem_disk_free(d);

  // The final content goes to a temporary file so Python can compare it byte for byte.
  char dump[] = "/tmp/zq_mem_disk_XXXXXX";
  const int fd = mkstemp(dump);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(fd);
  // Python replays only the logged writes on a zeroed bytearray, clipping each to size - off, and
  // prints True when the dump matches.
  EXPECT_EQ(run_python("size = " + std::to_string(size) + "\nops = '''" + ops + R"('''
disk = bytearray(size)
for line in ops.split('\n'):
    if not line: continue
    off, n, seed = map(int, line.split())
    data = bytes((seed + k * 7) & 255 for k in range(n))
    disk[off:off + n] = data[:size - off]
print(open(')" + dump + "', 'rb').read() == bytes(disk))\n"),
            "True\n");
  std::remove(dump);
}

TEST(MemDisk, MemoryFollowsWrittenPagesNotDiskSize) {
  const int64_t size = 64 * kGiB;  // 256 KiB pages, a 2 MiB table
  mem_disk* d = mem_disk_alloc(size);
  ASSERT_NE(d, nullptr);
  const int64_t before = rss_bytes();
  std::vector<uint8_t> page(static_cast<size_t>(d->page_size), 0x5a);
  std::mt19937_64 rng(3);
  const int count = 40;
  for (int i = 0; i < count; ++i) {
    // Whole pages at page-aligned offsets make each write allocate at most one page; repeated
    // indices make the total at most 40.
    const int64_t index = static_cast<int64_t>(rng() % static_cast<uint64_t>(d->pages));
    ASSERT_EQ(mem_disk_write(d, page.data(), page.size(), index * d->page_size), d->page_size);
  }
  // Reading unwritten places allocates nothing.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(mem_disk_read(d, page.data(), 4096, static_cast<int64_t>(rng() % (size - 4096))), 4096);
  const int64_t grown = rss_bytes() - before;
  const int64_t written = written_pages(d) * d->page_size;
  EXPECT_LE(written_pages(d), count);
  // Growth must be at least half the written bytes and at most twice them plus 8 MiB.
  EXPECT_GE(grown, written / 2) << grown;
  EXPECT_LE(grown, written * 2 + 8 * kMiB) << grown;
  mem_disk_free(d);
}

}  // namespace

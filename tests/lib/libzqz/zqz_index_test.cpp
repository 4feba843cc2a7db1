// Reads at any offset through the granule index, interrupted writers and
// finished images written again.
#include <signal.h>
#include <sys/wait.h>

#include "zqz_fixture.h"

using namespace zqz_test;

namespace {

class zqz_index_test : public scratch {
 protected:
  // Read system calls of one zqz_pread of n bytes at off; checks the data.
  long reads_for(zqz_handle* h, int64_t off, size_t n, data_kind kind) {
    std::vector<uint8_t> buf(n);
    const long probe = read_calls();
    const long before = read_calls();  // reading the counters costs reads too
    EXPECT_EQ(zqz_pread(h, off, buf.data(), n), static_cast<ssize_t>(n)) << off;
    const long used = read_calls() - before - (before - probe);
    EXPECT_EQ(buf, make(kind, static_cast<uint64_t>(off), n)) << off;
    return used;
  }

  // Opens img for writing, appends 4 KiB blocks [from, to) and finishes it.
  void append_and_finish(const std::string& img, uint32_t oflags, uint64_t from, uint64_t to) {
    errp_rec err{};
    zqz_handle* h = zqz_open(img.c_str(), oflags, &err);
    ASSERT_NE(h, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(4096);
    for (uint64_t off = from * 4096; off < to * 4096; off += 4096) {
      fill(data_kind::mixed, off, buf.data(), 4096);
      ASSERT_EQ(zqz_pwrite(h, -1, buf.data(), 4096), 4096) << errp_str(&err);
    }
    EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0);
    EXPECT_EQ(zqz_close(h), 0);
  }

  // The reference reader's summary of img, and img holds the first n blocks.
  void expect_image(const std::string& img, const std::string& summary, uint64_t n) {
    EXPECT_EQ(ref("decode " + img + " " + path("x.out")), summary) << "entries checked by the reader";
    write_raw(path("x.want"), n * 4096, data_kind::mixed);
    EXPECT_EQ(run_shell("cmp " + path("x.want") + " " + path("x.out") + " && echo same"), "same\n");
  }
};

// 400 blocks of 4 KiB with a granule of 4 blocks: a walk from the start to
// block 350 would take 350 reads.
TEST_F(zqz_index_test, RandomReadsStartAtTheNearestGranule) {
  for (const char* finish : {"table", "side"}) {
    const std::string img = path(std::string(finish) + ".zqz");
    write_raw(path("g.raw"), 400 * 4096, data_kind::mixed);
    ref("encode " + path("g.raw") + " " + img + " be 4096 16384 1 " + finish);
    errp_rec err{};
    zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
    ASSERT_NE(h, nullptr) << errp_str(&err);
    EXPECT_LE(reads_for(h, 350 * 4096 + 100, 100, data_kind::mixed), 5) << finish;
    EXPECT_LE(reads_for(h, 17 * 4096, 4096, data_kind::mixed), 4) << finish;
    EXPECT_LE(reads_for(h, 399 * 4096, 4096, data_kind::mixed), 8) << finish;
    zqz_close(h);
  }
}

// The same on an image of our own with 3 MiB blocks: the index steps by
// 126 MiB (42 blocks), a walk from the start to block 86 would take 86.
TEST_F(zqz_index_test, OwnImageWithBlocksThatDoNotDivideTheGranule) {
  const std::string img = path("o.zqz");
  const uint64_t size = 87ull * (3 << 20) + 5;
  write_image(img, 3 << 20, size, data_kind::compressible, true);
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  EXPECT_EQ(h->off_cache.count, 3u) << "entries 1 and 2 from the table";
  EXPECT_LE(reads_for(h, 84ll * (3 << 20) + 7, 1000, data_kind::compressible), 3);
  EXPECT_LE(reads_for(h, 86ll * (3 << 20), 1000, data_kind::compressible), 5);
  EXPECT_LE(reads_for(h, 43ll * (3 << 20), 1000, data_kind::compressible), 4);
  EXPECT_LE(reads_for(h, static_cast<int64_t>(size) - 3, 3, data_kind::compressible), 5);
  zqz_close(h);
}

// A writer killed mid-write leaves records beyond the length in its header
// and maybe a torn record; its side file shows the image is unfinished.
TEST_F(zqz_index_test, KilledWriterLeavesAReadableImage) {
  const std::string img = path("k.zqz");
  constexpr uint32_t kBlock = 1 << 20;
  constexpr int kSeen = 300;  // blocks known written when the kill is sent
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, nullptr);
    if (!h || zqz_set_block_len(h, kBlock) != 0) _exit(2);
    std::vector<uint8_t> buf(kBlock);
    for (uint64_t i = 0; i < 100000; i++) {
      fill(data_kind::compressible, i * kBlock, buf.data(), kBlock);
      if (zqz_pwrite(h, -1, buf.data(), kBlock) != static_cast<int>(kBlock)) _exit(3);
      if (i + 1 == kSeen && write(fds[1], "x", 1) != 1) _exit(4);
    }
    _exit(5);
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(img + "_off"));

  // Tear the last record as a kill mid-record would, whatever the kill hit.
  std::filesystem::resize_file(img, std::filesystem::file_size(img) - 3);
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  const int64_t size = zqz_size(h);
  EXPECT_GE(size, int64_t{kSeen - 1} * kBlock) << "records beyond the header's length count";
  EXPECT_EQ(size % kBlock, 0);
  EXPECT_GE(h->off_cache.count, 2u) << "the side file gave the index";
  std::vector<uint8_t> buf(kBlock);
  for (int64_t off : {int64_t{0}, size / 2, size - kBlock}) {
    ASSERT_EQ(zqz_pread(h, off, buf.data(), kBlock), static_cast<ssize_t>(kBlock)) << off;
    EXPECT_EQ(buf, make(data_kind::compressible, static_cast<uint64_t>(off), kBlock)) << off;
  }
  EXPECT_EQ(zqz_pread(h, size, buf.data(), 1), 0);
  zqz_close(h);

  // A writer that carries on cuts the torn record and appends after it.
  h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  ASSERT_EQ(zqz_size(h), size);
  fill(data_kind::compressible, static_cast<uint64_t>(size), buf.data(), 100);
  EXPECT_EQ(zqz_pwrite(h, size, buf.data(), 100), 100);
  EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0);
  EXPECT_EQ(zqz_close(h), 0);
  const std::string out = ref("decode " + img + " " + path("k.raw"));
  EXPECT_EQ(out, "records " + std::to_string(size / kBlock + 1) + " table 2\n");
  write_raw(path("k.want"), static_cast<uint64_t>(size) + 100, data_kind::compressible);
  EXPECT_EQ(run_shell("cmp " + path("k.want") + " " + path("k.raw") + " && echo same"), "same\n");
}

// Appending to a finished image removes its table first; finishing again
// writes a table for all records.
TEST_F(zqz_index_test, FinishedImageGrowsAgain) {
  const std::string img = path("f.zqz");  // 4 KiB blocks, granule of 4 blocks
  write_raw(path("f.raw"), 10 * 4096, data_kind::mixed);
  ref("encode " + path("f.raw") + " " + img + " be 4096 16384 1 table");
  EXPECT_EQ(ref("decode " + img + " " + path("f.out")), "records 10 table 2\n");
  append_and_finish(img, OS_FILE_RDWR | OS_FILE_APPEND, 10, 13);
  expect_image(img, "records 13 table 3\n", 13);
}

// A writer that carries on without the append flag (a resumed copy) keeps
// the side file of the same image, so the finished image still gets its
// whole table; a side file that does not fit the records is started afresh
// from the index walked over the records, and the table is whole as well.
TEST_F(zqz_index_test, ResumedWriterKeepsTheSideFileOfItsImage) {
  for (const bool damaged : {false, true}) {
    const std::string img = path("s.zqz");  // 4 KiB blocks, granule of 4 blocks
    write_raw(path("s.raw"), 10 * 4096, data_kind::mixed);
    ref("encode " + path("s.raw") + " " + img + " le 4096 16384 1 side");
    if (damaged) std::filesystem::resize_file(img + "_off", 16 + 8);  // entry of block 8 lost
    append_and_finish(img, OS_FILE_RDWR | OS_FILE_CREATE, 10, 13);
    expect_image(img, "records 13 table 3\n", 13);
  }
}

}  // namespace

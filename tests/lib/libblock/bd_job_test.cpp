#include "libblock/bd_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "support/test_util.h"

namespace {

constexpr int64_t kWindow = 1 << 20;  // sector_off=2048
constexpr int64_t kLen = 2 << 20;     // the window's length

class BdJobTest : public BdTest {
 protected:
  void SetUp() override {
    BdTest::SetUp();
    window = dir.path + "/window.img";
    run_shell("dd if='" + file + "' of='" + window + "' bs=512 skip=2048 status=none");
  }
  std::string window;  // the window's bytes, extracted with dd
};

// The same job on the device's window and on the extracted bytes.
TEST_F(BdJobTest, HashOnAWindowMatchesTheExtractedBytes) {
  const std::string want =
      run_python("import hashlib\nd=open('" + window +
                 "','rb').read()\n"
                 "for h in ('md5','sha1','sha256','sha512'): print(hashlib.new(h, d).hexdigest())");
  for (uint8_t pool : {0, 1}) {
    bd_dev* dev = open(file + "?sector_off=2048");
    ASSERT_NE(dev, nullptr);
    bd_hash_param p{};
    p.algo = HASH_MD5 | HASH_SHA1 | HASH_SHA256 | HASH_SHA512;
    p.bs = 65536;
    p.use_thread_pool = pool;
    ASSERT_EQ(bd_hash_init(dev, &p), 0) << bd_get_last_error(dev);
    std::vector<char> state(8192);
    for (int64_t off = 0; off < kLen; off += 512 << 10)
      ASSERT_EQ(bd_hash_cal(dev, off, 512 << 10, state.data(), state.size()), 512 << 10) << bd_get_last_error(dev);
    std::string got;
    for (uint32_t bit : {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA512}) {
      uint8_t d[64];
      ASSERT_EQ(bd_hash_get(dev, bit, d, sizeof(d)), 0);
      got += hex(d, static_cast<size_t>(file_hash_digest_size(bit))) + "\n";
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(bd_hash_bs_get(dev, nullptr, 0), 0);
    EXPECT_EQ(bd_hash_cal(dev, -1, 512, nullptr, 0), -2);
    EXPECT_STREQ(bd_get_last_error(dev), "Invalid parameter.");
    bd_close(dev);
  }
}

// A count interrupted after two of four ranges and continued on a reopened
// device gives python's counters of the window.
TEST_F(BdJobTest, CountContinuesOnAReopenedDevice) {
  const std::string want = run_python("import collections\nc=collections.Counter(open('" + window +
                                      "','rb').read())\nprint(','.join('%x'%c[v] for v in range(256)))");
  // On this thread, and on the pool's workers reading the window themselves.
  for (uint8_t pool : {0, 1}) {
    bd_bcount_param p{};
    p.bs = 65536;
    p.use_thread_pool = pool;
    const int64_t quarter = kLen / 4;
    for (int part = 0; part < 2; ++part) {
      bd_dev* dev = open(file + "?sector_off=2048");
      ASSERT_NE(dev, nullptr);
      ASSERT_EQ(bd_count_init(dev, &p), 0) << bd_get_last_error(dev);
      for (int i = 2 * part; i < 2 * part + 2; ++i)
        ASSERT_EQ(bd_count_cal(dev, i * quarter, static_cast<uint32_t>(quarter), p.state, sizeof(p.state)), quarter)
            << bd_get_last_error(dev);
      bd_close(dev);
    }
    EXPECT_EQ(std::string(p.state) + "\n", want);
  }
}

// Plain files, through a window too, take reads from several threads at
// once; a device behind a sector cipher and a RAM disk do not. A shared
// read stops at the end of the device and tells its failure in the
// caller's record, leaving the device's own untouched.
TEST_F(BdJobTest, SharedReadsOnAWindow) {
  struct tcase {
    std::string name;
    bool shared;
  };
  const tcase cases[] = {{file, true},
                         {file + "?sector_off=2048", true},
                         {file + "?alg=aes&key=" + std::string(64, '1'), false},
                         {"dev://umem_disk?size=1M", false}};
  for (const tcase& c : cases) {
    bd_dev* dev = open(c.name);
    ASSERT_NE(dev, nullptr) << c.name << ": " << errp_str(&err);
    EXPECT_EQ(bd_dev_reads_shared(dev), c.shared) << c.name;
    char b[16];
    errp_rec e{};
    if (!c.shared) {
      EXPECT_EQ(bd_pread_shared(dev, b, sizeof(b), 0, &e), -1) << c.name;
    }
    bd_close(dev);
  }
  bd_dev* dev = open(file + "?sector_off=2048");
  ASSERT_NE(dev, nullptr);
  std::vector<char> buf(4096);
  errp_rec e{};
  ASSERT_EQ(bd_pread_shared(dev, buf.data(), buf.size(), kLen - 1000, &e), 1000);
  EXPECT_EQ(bytes(buf.data(), 1000), dd(window, 8, (kLen - 1000) / 8, 125));
  EXPECT_EQ(bd_pread_shared(dev, buf.data(), buf.size(), kLen, &e), 0);
  EXPECT_EQ(bd_pread_shared(dev, buf.data(), buf.size(), -1, &e), -1);
  EXPECT_EQ(e.verrno, VERR_INVALID_PARAMETER);
  EXPECT_EQ(bd_get_last_errno(dev), 0);
  bd_close(dev);
}

// The per-block digests of the pool's workers reading their own blocks are
// those of one thread reading them in order, block list included.
TEST_F(BdJobTest, PerBlockHashOfSharedReadsIsThatOfOneReader) {
  std::string got[2];
  for (uint8_t pool : {0, 1}) {
    bd_dev* dev = open(file + "?sector_off=2048");
    ASSERT_NE(dev, nullptr);
    bd_hash_param p{};
    p.algo = HASH_PMD5 | HASH_PXXH3;
    p.bs = 100000;
    p.use_thread_pool = pool;
    ASSERT_EQ(bd_hash_init(dev, &p), 0) << bd_get_last_error(dev);
    std::vector<char> list(1 << 16);
    const uint32_t range = 7 * 100000;
    for (int64_t off = 0; off < kLen; off += range) {
      const int want = static_cast<int>(std::min<int64_t>(range, kLen - off));
      ASSERT_EQ(bd_hash_cal(dev, off, range, nullptr, 0), want) << bd_get_last_error(dev);
      ASSERT_GE(bd_hash_bs_get(dev, list.data(), list.size()), 0);
      got[pool] += list.data() + std::string("\n");
    }
    for (uint32_t bit : {HASH_PMD5, HASH_PXXH3}) {
      uint8_t d[16];
      ASSERT_EQ(bd_hash_get(dev, bit, d, sizeof(d)), 0);
      got[pool] += hex(d, sizeof(d)) + "\n";
    }
    bd_close(dev);
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_GT(got[0].size(), 1000u);
}

TEST_F(BdJobTest, FillOnAWindowMatchesPython) {
  bd_dev* dev = open(file + "?sector_off=2048", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(bd_pwritex_init(dev, 0, 8192), 0);
  EXPECT_EQ(bd_pwritex(dev, 0, 20000, 4096), 20000);
  EXPECT_EQ(bd_pwritex(dev, 0, 10, -1), -2);
  EXPECT_STREQ(bd_get_last_error(dev), "Invalid parameter.");
  bd_close(dev);
  run_python("f=open('" + window + "','r+b'); f.seek(4096); f.write(bytes(20000)); f.close()");
  run_shell("dd if='" + file + "' bs=512 skip=2048 status=none | cmp - '" + window + "'");
}

// A fill of zeros overwrites the file's blocks: none of them is punched
// into a hole, which would leave the old bytes on the disk.
TEST_F(BdJobTest, ZeroFillStoresEveryByte) {
  bd_dev* dev = open(file, OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(bd_pwritex_init(dev, 0, 65536), 0);
  EXPECT_EQ(bd_pwritex(dev, 0, 1 << 20, 65536), 1 << 20);
  bd_close(dev);
  EXPECT_EQ(run_python("import os\nd=open('" + file + "','rb').read()\nst=os.stat('" + file +
                       "')\nprint(len(d), d[65536:65536+(1<<20)]==bytes(1<<20), st.st_blocks*512>=len(d))"),
            "3145728 True True\n");
}

// Chained reads through the device read what positioned reads of the
// extracted window give.
TEST_F(BdJobTest, ChainedReadsOnAWindow) {
  bd_dev* dev = open(file + "?sector_off=2048");
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(bd_chain_supported(dev), 1);
  file_chain_ctx chain{};
  chain.cpread_ok = 1;
  chain.cpread = bd_cpread;
  chain.cpwrite = bd_cpwrite;
  chain.bsize = 65536;
  ASSERT_EQ(file_chain_init(&chain), 0);
  const uint32_t ranges[][2] = {{0, 1000}, {5000, 300}, {70000, 20000}};
  for (const auto& r : ranges) ASSERT_EQ(file_chain_add(&chain, r[0], r[1]), 0);
  ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
  int64_t total = 0;
  ASSERT_EQ(file_chain_pread(dev, &chain, 4096, &total), 0) << bd_get_last_error(dev);
  EXPECT_EQ(total, 21300);
  for (int32_t i = 0; i < chain.side1->count; ++i) {
    const file_chain_item* it = chain.side1->items[i];
    EXPECT_EQ(bytes(it->data, it->rlen), dd(window, 1, 4096 + it->off, it->len)) << it->off;
  }
  file_chain_exit(&chain);
  bd_close(dev);
}

// The owner's stop ends a job at the next piece it reads or fills: the
// hash and the count fail as cancelled, on one thread and on the pool; the
// fill stops as a short write of what it filled (nothing here).
TEST_F(BdJobTest, AStopEndsAJobAtItsNextPiece) {
  const std::string before = run_shell("md5sum < '" + file + "'");
  for (uint8_t pool : {0, 1}) {
    int32_t stop = 0;
    bd_dev* dev = bd_open2s(file.c_str(), OS_FILE_RDWR, &stop, &err);
    ASSERT_NE(dev, nullptr);
    bd_hash_param h{};
    h.algo = pool ? HASH_PMD5 : HASH_SHA256;
    h.bs = 65536;
    h.use_thread_pool = pool;
    bd_bcount_param c{};
    c.bs = 65536;
    c.use_thread_pool = pool;
    ASSERT_EQ(bd_hash_init(dev, &h), 0) << bd_get_last_error(dev);
    ASSERT_EQ(bd_count_init(dev, &c), 0) << bd_get_last_error(dev);
    ASSERT_EQ(bd_pwritex_init(dev, 0xab, 65536), 0) << bd_get_last_error(dev);
    char text[4096];
    ASSERT_EQ(bd_hash_cal(dev, 0, 1 << 20, text, sizeof(text)), 1 << 20) << bd_get_last_error(dev);
    stop = 1;
    // Past the bytes the first range read ahead.
    EXPECT_EQ(bd_hash_cal(dev, 2 << 20, 1 << 20, text, sizeof(text)), -1);
    EXPECT_EQ(bd_get_last_errno(dev), VERR_CANCELLED) << bd_get_last_error(dev);
    EXPECT_EQ(bd_count_cal(dev, 0, 1 << 20, text, sizeof(text)), -1);
    EXPECT_EQ(bd_get_last_errno(dev), VERR_CANCELLED) << bd_get_last_error(dev);
    EXPECT_EQ(bd_pwritex(dev, 0xab, 1 << 20, 0), 0);
    bd_close(dev);
  }
  EXPECT_EQ(run_shell("md5sum < '" + file + "'"), before);
}

TEST_F(BdJobTest, JobsNeedAStartedJob) {
  bd_dev* dev = open(file);
  ASSERT_NE(dev, nullptr);
  char text[64];
  EXPECT_EQ(bd_hash_cal(dev, 0, 512, text, sizeof(text)), -2);
  EXPECT_EQ(bd_count_cal(dev, 0, 512, text, sizeof(text)), -2);
  EXPECT_EQ(bd_pwritex(dev, 0, 512, 0), -2);
  bd_close(dev);
  dev = open("dev://umem_disk?size=1M");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(bd_chain_supported(dev), 0);
  bd_close(dev);
}

}  // namespace

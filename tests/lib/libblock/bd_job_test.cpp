#include "libblock/bd_job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd.h"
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
  bd_bcount_param p{};
  p.bs = 65536;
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

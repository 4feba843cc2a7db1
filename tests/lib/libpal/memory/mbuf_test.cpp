/*
 * Tests mbuf, a buffer split into fixed-size blocks. Writers fill a block through mbuf_write, or
 * through mbuf_alloc followed by mbuf_alloc_unref, and readers take it with peek or ref before
 * releasing it with unref. A block shorter than the block size ends the range, and once written,
 * the range reopens only after mbuf_reset. A writer and a reader thread run over several ranges.
 * Also tests mbuf2, which hands out consecutive block slices until cleared.
 */
#include "libpal/memory/mbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "libpal/memory/mbuf2.h"
#include "support/test_util.h"

TEST(Mbuf, InitChecks) {
  mbuf* m = mbuf_init(4096, 4096);
  ASSERT_NE(m, nullptr);
  // In both cases shown, max_queue_size is all_size / block_size: 4096 / 4096 = 1 here, and 100 /
  // 200 = 0 is refused below.
  EXPECT_EQ(m->max_queue_size, 1u);
  mbuf_exit(m);
  {
    stderr_capture cap;
    // A total size of 2 fails the all_size > 2 check and returns null.
    EXPECT_EQ(mbuf_init(2, 1), nullptr);
    EXPECT_NE(cap.text().find("expr[all_size > 2]: chk_assert failed"), std::string::npos);
  }
  stderr_capture cap;
  EXPECT_EQ(mbuf_init(100, 200), nullptr);
  EXPECT_NE(cap.text().find("max_queue_size=0 <=0 error"), std::string::npos);
}

TEST(Mbuf, ShortLastBlockEndsTheRange) {
  mbuf* m = mbuf_init(12288, 4096);
  ASSERT_NE(m, nullptr);
  std::vector<uint8_t> data(10240);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31);
  for (size_t off = 0; off < data.size(); off += 4096) {
    // 10240 bytes become blocks of 4096, 4096 and 2048.
    ASSERT_EQ(mbuf_write(m, data.data() + off, std::min<size_t>(4096, data.size() - off)), 0);
  }
  std::vector<uint8_t> got;
  uint32_t len = 0;
  // Each block is peeked and then released with unref; peek returns null once the short last block
  // has been taken.
  while (uint8_t* b = mbuf_read_peek(m, &len)) {
    got.insert(got.end(), b, b + len);
    mbuf_read_unref(m);
  }
  // len still holds the last block's 2048 after the final null peek.
  EXPECT_EQ(len, 2048u);
  EXPECT_EQ(got, data);
  EXPECT_EQ(mbuf_is_empty(m), 1);
  mbuf_exit(m);
}

// A range longer than the pipe finds it full: it never writes past the
// buffer, even once the reader has released every block.
TEST(Mbuf, RangeLongerThanThePipeIsRefused) {
  mbuf* m = mbuf_init(8192, 4096);
  ASSERT_NE(m, nullptr);
  uint8_t block[4096] = {};
  ASSERT_EQ(mbuf_write(m, block, 4096), 0);
  ASSERT_EQ(mbuf_write(m, block, 4096), 0);
  // 8192 / 4096 = 2 blocks, both written.
  EXPECT_EQ(mbuf_is_full(m), 1);
  uint32_t len = 0;
  while (mbuf_read_peek(m, &len) != nullptr) mbuf_read_unref(m);
  // Releasing every block does not reopen space: alloc still fails and the buffer still reports
  // full.
  EXPECT_EQ(mbuf_alloc(m), nullptr);
  EXPECT_EQ(mbuf_is_full(m), 1);
  {
    stderr_capture cap;
    EXPECT_EQ(mbuf_write(m, block, 4096), -1);
  }
  EXPECT_EQ(mbuf_alloc_unref(m, 4096), -1);
  // Only reset reopens the buffer, and the next block starts at the buffer's beginning.
  mbuf_reset(m);
  EXPECT_EQ(mbuf_alloc(m), m->buffer);
  mbuf_exit(m);
}

// Blocks already committed are taken without waiting for a signal (the
// commits' signals coalesce into one): this finishes at once, not after
// two 20 s time-outs.
TEST(Mbuf, PendingBlocksAreTakenWithoutWaiting) {
  mbuf* m = mbuf_init(3 * 512, 512);
  ASSERT_NE(m, nullptr);
  uint8_t block[512] = {};
  for (int i = 0; i < 3; i++) ASSERT_EQ(mbuf_write(m, block, 512), 0);
  uint32_t len = 0;
  for (int i = 0; i < 3; i++) {
    // Each of the three ref calls must return at once, although it allows a 20000 wait.
    ASSERT_NE(mbuf_read_ref(m, &len, 20000), nullptr);
    mbuf_read_unref(m);
  }
  // With nothing left, a zero wait returns null straight away.
  EXPECT_EQ(mbuf_read_ref(m, &len, 0), nullptr);
  mbuf_exit(m);
}

TEST(Mbuf, ReadWaitNeedsAWholeBlock) {
  mbuf* m = mbuf_init(1024, 512);
  ASSERT_NE(m, nullptr);
  uint8_t in[512], out[512];
  for (int i = 0; i < 512; i++) in[i] = static_cast<uint8_t>(i);
  {
    stderr_capture cap;
    // An output shorter than one 512-byte block is refused.
    EXPECT_EQ(mbuf_read_wait(m, out, 511, 0), -1);
  }
  // An empty buffer with a zero wait returns 0 bytes.
  EXPECT_EQ(mbuf_read_wait(m, out, 512, 0), 0);
  ASSERT_EQ(mbuf_write(m, in, 300), 0);
  // The 300-byte write is a short block, returned whole.
  EXPECT_EQ(mbuf_read_wait(m, out, 512, 0), 300);
  EXPECT_EQ(memcmp(in, out, 300), 0);
  mbuf_exit(m);
}

// One writer and one reader thread over several ranges.
TEST(Mbuf, WriterAndReaderThreads) {
  const uint32_t bs = 1000, blocks = 64;
  mbuf* m = mbuf_init(bs * blocks, bs);
  ASSERT_NE(m, nullptr);
  for (int range = 0; range < 5; range++) {
    mbuf_reset(m);
    // Totals run from 10000 (range 0, no short block) to 62492 (range 4, 62 full blocks and 492
    // bytes), all under the 64000-byte buffer.
    const uint32_t total = bs * (10 + range * 13) + 123 * range;  // the last block may be short
    std::vector<uint8_t> got;
    std::thread reader([&] {
      for (int spins = 0; spins < 100000; spins++) {
        uint32_t len = 0;
        // A wait of 1 lets the loop spin, and 100000 tries bound a stuck reader.
        uint8_t* b = mbuf_read_ref(m, &len, 1);
        if (b == nullptr) continue;
        got.insert(got.end(), b, b + len);
        mbuf_read_unref(m);
        // A short block ends the range; when the total is whole blocks, as in range 0, the byte
        // count ends it instead.
        if (len < bs || got.size() == total) return;
      }
    });
    for (uint32_t off = 0; off < total; off += bs) {
      uint8_t* b = mbuf_alloc(m);
      ASSERT_NE(b, nullptr);
      const uint32_t n = std::min(bs, total - off);
      for (uint32_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((off + i) * 7 + range);
      // The committed length n is short only for the last block of a range.
      ASSERT_EQ(mbuf_alloc_unref(m, n), 0);
    }
    // Waits for the reader to drain the range before join and the next reset.
    for (int i = 0; i < 10000 && !mbuf_wait_is_empty(m, 1); i++) {
    }
    reader.join();
    ASSERT_EQ(got.size(), total);
    for (uint32_t i = 0; i < total; i++) ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7 + range)) << i;
  }
  mbuf_exit(m);
}

TEST(Mbuf2, HandsOutEveryBlockOnce) {
  mbuf2* l = mbuf2_init(4 * 256, 256);
  ASSERT_NE(l, nullptr);
  for (int round = 0; round < 2; round++) {
    for (uint32_t i = 0; i < 4; i++) {
      mbuf2_block* b = mbuf2_get_block(l);
      ASSERT_NE(b, nullptr);
      // Blocks come out in order as consecutive 256-byte slices of the buffer.
      EXPECT_EQ(b->data, l->buffer + i * 256);
    }
    stderr_capture cap;
    EXPECT_EQ(mbuf2_get_block(l), nullptr);
    EXPECT_NE(cap.text().find("expr[ctx->alloc_idx < ctx->max_idx]: chk_assert failed"), std::string::npos);
    // Clearing restarts the hand-out at the first block, so the second round sees the same
    // addresses.
    mbuf2_clear(l);
  }
  mbuf2_exit(l);
}

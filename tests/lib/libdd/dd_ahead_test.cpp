#include "libdd/dd_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "libpal/env/malloc.h"

namespace {

constexpr uint32_t kSize = 64 * 1024;

// A device made of a byte pattern: a read fills with (offset + i) & 0xff,
// ends at `end`, fails at `bad`, and checks that it never runs beside the
// owner's own use of the device or beside another read.
struct fake_dev {
  std::atomic<int> busy{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> reads{0};
  int64_t end = 1 << 30;
  int64_t bad = -1;
  int sleep_ms = 0;
  void use() {
    if (busy.fetch_add(1) != 0) overlaps++;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    busy--;
  }
};

int64_t fake_read(void* arg, uint8_t* buf, uint32_t len, int64_t offset) {
  auto* d = static_cast<fake_dev*>(arg);
  if (d->busy.fetch_add(1) != 0) d->overlaps++;
  d->reads++;
  if (d->sleep_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(d->sleep_ms));
  int64_t r;
  if (d->bad >= offset && d->bad < offset + len) {
    r = -5;
  } else {
    r = offset >= d->end ? 0 : std::min<int64_t>(len, d->end - offset);
    for (int64_t i = 0; i < r; i++) buf[i] = static_cast<uint8_t>((offset + i) & 0xff);
  }
  d->busy--;
  return r;
}

bool holds_pattern(const uint8_t* buf, int64_t offset, int64_t len) {
  for (int64_t i = 0; i < len; i++)
    if (buf[i] != static_cast<uint8_t>((offset + i) & 0xff)) return false;
  return true;
}

struct AheadTest : ::testing::Test {
  fake_dev dev;
  dd_ahead* a = nullptr;
  uint8_t* buf = nullptr;
  void SetUp() override {
    a = dd_ahead_new(kSize, fake_read, &dev, nullptr);
    ASSERT_NE(a, nullptr);
    buf = static_cast<uint8_t*>(os_malloc_align(kSize, 4096));
    ASSERT_NE(buf, nullptr);
  }
  void TearDown() override {
    dd_ahead_free(a);
    os_free_align(buf);
    EXPECT_EQ(dev.overlaps.load(), 0);
  }
};

TEST_F(AheadTest, TheReadAskedForIsHandedOverInTheSwappedBuffer) {
  uint8_t* const mine = buf;
  ASSERT_TRUE(dd_ahead_start(a, 1000, kSize));
  int64_t r = 0;
  ASSERT_EQ(dd_ahead_take(a, 1000, kSize, &buf, &r), 1);
  EXPECT_EQ(r, kSize);
  EXPECT_NE(buf, mine);
  EXPECT_TRUE(holds_pattern(buf, 1000, kSize));
  // The caller's old buffer is the spare now: the next read lands there.
  ASSERT_TRUE(dd_ahead_start(a, 1000 + kSize, 100));
  ASSERT_EQ(dd_ahead_take(a, 1000 + kSize, 100, &buf, &r), 1);
  EXPECT_EQ(buf, mine);
  EXPECT_EQ(r, 100);
  EXPECT_TRUE(holds_pattern(buf, 1000 + kSize, 100));
  EXPECT_EQ(dev.reads.load(), 2);
}

TEST_F(AheadTest, ShortReadsEndsAndErrorsAreHandedOverAsTheyCame) {
  dev.end = 5000;
  dev.bad = 200000;
  struct {
    int64_t offset;
    uint32_t len;
    int64_t result;
  } cases[] = {{4096, 4096, 904}, {5000, 4096, 0}, {199000, 4096, -5}, {0, kSize, 5000}};
  for (const auto& c : cases) {
    ASSERT_TRUE(dd_ahead_start(a, c.offset, c.len));
    int64_t r = 12345;
    ASSERT_EQ(dd_ahead_take(a, c.offset, c.len, &buf, &r), 1) << c.offset;
    EXPECT_EQ(r, c.result) << c.offset;
  }
}

TEST_F(AheadTest, AnotherRangeIsThrownAwayAndTheBufferKept) {
  memset(buf, 0xab, kSize);
  uint8_t* const mine = buf;
  int64_t r = 7;
  EXPECT_EQ(dd_ahead_take(a, 0, kSize, &buf, &r), 0);  // nothing was started
  ASSERT_TRUE(dd_ahead_start(a, 0, kSize));
  EXPECT_EQ(dd_ahead_take(a, 4096, kSize, &buf, &r), -1);  // other offset
  ASSERT_TRUE(dd_ahead_start(a, 0, kSize));
  EXPECT_EQ(dd_ahead_take(a, 0, 4096, &buf, &r), -1);  // other length
  EXPECT_EQ(buf, mine);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(buf[0], 0xab);
  // Each thrown-away read is gone: nothing is left to take.
  EXPECT_EQ(dd_ahead_take(a, 0, kSize, &buf, &r), 0);
}

TEST_F(AheadTest, OneReadAtATimeAndNoneOutOfRange) {
  dev.sleep_ms = 20;
  ASSERT_TRUE(dd_ahead_start(a, 0, 10));
  EXPECT_FALSE(dd_ahead_start(a, 10, 10));  // in flight
  EXPECT_TRUE(dd_ahead_drop(a));
  EXPECT_FALSE(dd_ahead_drop(a));
  EXPECT_FALSE(dd_ahead_start(a, 0, 0));
  EXPECT_FALSE(dd_ahead_start(a, 0, kSize + 1));
  EXPECT_FALSE(dd_ahead_start(a, -1, 10));
  // A finished read not yet taken still holds the spare buffer.
  dev.sleep_ms = 0;
  ASSERT_TRUE(dd_ahead_start(a, 0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(dd_ahead_start(a, 10, 10));
  int64_t r = 0;
  EXPECT_EQ(dd_ahead_take(a, 0, 10, &buf, &r), 1);
  EXPECT_EQ(dev.reads.load(), 2);
}

TEST_F(AheadTest, TheOwnerNeverUsesTheDeviceBesideARead) {
  // The copy's pattern: start the next read, use the device for something
  // else only after taking or dropping, many times over.
  dev.end = int64_t{kSize} * 300 + 77;
  int64_t at = 0;
  for (int i = 0; i < 300; i++) {
    ASSERT_TRUE(dd_ahead_start(a, at, kSize));
    int64_t r = 0;
    if (i % 7 == 3) {
      EXPECT_TRUE(dd_ahead_drop(a));
      dev.use();
      continue;
    }
    ASSERT_EQ(dd_ahead_take(a, at, kSize, &buf, &r), 1);
    dev.use();
    ASSERT_EQ(r, kSize);
    ASSERT_TRUE(holds_pattern(buf, at, r)) << i;
    at += r;
  }
}

TEST(Ahead, FreeWaitsForTheReadInFlight) {
  fake_dev dev;
  dev.sleep_ms = 30;
  dd_ahead* a = dd_ahead_new(kSize, fake_read, &dev, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(dd_ahead_start(a, 0, kSize));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  dd_ahead_free(a);
  EXPECT_EQ(dev.busy.load(), 0);
  EXPECT_EQ(dev.reads.load(), 1);
  dd_ahead_free(nullptr);
}

TEST(Ahead, NoRecordWithoutASizeOrAReader) {
  fake_dev dev;
  EXPECT_EQ(dd_ahead_new(0, fake_read, &dev, nullptr), nullptr);
  EXPECT_EQ(dd_ahead_new(kSize, nullptr, &dev, nullptr), nullptr);
}

}  // namespace

/*
 * Exercises the record ring buffer. It covers how slot size and count follow from the sizes given
 * to rbuf_init, dropping of the oldest records when full, and the single, prefixed, multi and
 * callback reads. It also covers rejected sizes, clearing, in-place allocation and waking a
 * blocked reader from writer threads. Each test builds its own ring and frees it with rbuf_exit.
 */
#include "libpal/memory/rbuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records are 8 or 9 bytes long, from record-0 to record-10, well under the 100-byte maximum used
// below.
std::string rec(int i) { return "record-" + std::to_string(i); }

TEST(rbuf, SlotsFromSizes) {
  rbuf* r = rbuf_init(1000, 100);
  ASSERT_NE(r, nullptr);
  // The expected numbers match 100+2 bytes per slot and 1000/102 rounded down to 9 slots.
  EXPECT_EQ(r->BlockSize, 102u);
  EXPECT_EQ(r->MaxQueueSize, 9u);
  rbuf_exit(r);
  // Rings too small for the record size are refused: 100 bytes for 60-byte records, and 2 bytes
  // for 10-byte records.
  EXPECT_EQ(rbuf_init(100, 60), nullptr);
  EXPECT_EQ(rbuf_init(2, 10), nullptr);
  rbuf* wide = rbuf_init(300000, 70000);
  ASSERT_NE(wide, nullptr);
  // With records above 65535 bytes, the expected bs_byte is 4.
  EXPECT_EQ(wide->bs_byte, 4u);
  rbuf_exit(wide);
}

TEST(rbuf, FullRingDropsOldest) {
  rbuf* r = rbuf_init(1000, 100);
  // All eleven writes into 9 slots return 0; the ring discards old records instead of failing the
  // write.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(rbuf_write(r, rec(i).data(), static_cast<uint32_t>(rec(i).size())), 0);
  // 11 written minus 9 slots gives 2 dropped, so the oldest record left is record-2.
  EXPECT_EQ(rbuf_get_drop_count(r), 2u);
  EXPECT_EQ(rbuf_has_drops(r), 1);
  char out[100];
  const int n = rbuf_read(r, out, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), rec(2));
  rbuf_exit(r);
}

TEST(rbuf, EmptyReadReturnsAtOnce) {
  rbuf* r = rbuf_init(1000, 100);
  char out[100];
  EXPECT_EQ(rbuf_read_timeout(r, out, sizeof out, 0), 0);
  // The -1 comes from the buffer size check, not from emptiness, since the same empty ring
  // returned 0 just above.
  EXPECT_EQ(rbuf_read(r, out, 50), -1);  // smaller than a record may be
  rbuf_exit(r);
}

TEST(rbuf, PrefixedReadWalksRecords) {
  rbuf* r = rbuf_init(1000, 100);
  // Full-size records: each takes a whole slot of the output.
  auto full = [](int i) { return rec(i) + std::string(100 - rec(i).size(), '.'); };
  for (int i = 0; i < 5; ++i) rbuf_write(r, full(i).data(), 100);
  // The buffer has room for exactly three slots, so with full-size records only three come out and
  // two stay in the ring.
  std::vector<uint8_t> buf(3 * r->BlockSize);
  const int n = rbuf_read_recs(r, buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_GT(n, 0);
  // The cursor walks n bytes of prefixed output from offset 0, and k < 10 bounds the loop if the
  // cursor never ends.
  rbuf_cursor c{buf.data(), static_cast<size_t>(n), 0};
  uint32_t len = 0;
  int k = 0;
  for (const void* p; (p = rbuf_next_rec(&c, &len)) != nullptr && k < 10; ++k)
    EXPECT_EQ(std::string(static_cast<const char*>(p), len), full(k));
  EXPECT_EQ(k, 3);
  char out[300];
  // The two records left over, 200 bytes, come back joined without length prefixes.
  EXPECT_EQ(rbuf_read_multi(r, out, sizeof out), 200);
  EXPECT_EQ(std::string(out, 200), full(3) + full(4));
  rbuf_exit(r);
}

TEST(rbuf, BadSizesChangeNothing) {
  rbuf* r = rbuf_init(1000, 100);
  char big[101] = {};
  // Zero and above-maximum lengths return -1 and count no write, while exactly 100 bytes is
  // accepted.
  EXPECT_EQ(rbuf_write(r, big, 0), -1);
  EXPECT_EQ(rbuf_write(r, big, 101), -1);
  EXPECT_EQ(rbuf_write(r, big, 100), 0);
  rbuf_stats s{};
  rbuf_get_stats(r, &s);
  EXPECT_EQ(s.write_count, 1u);
  // The byte count is the payload, 100 here, not the slot size.
  EXPECT_EQ(rbuf_get_bytes(r), 100u);
  rbuf_exit(r);
}

TEST(rbuf, ClearForgetsReadableBytes) {
  rbuf* r = rbuf_init(1000, 100);
  rbuf_write(r, "abc", 3);
  ASSERT_EQ(rbuf_clear(r), 0);
  EXPECT_EQ(rbuf_get_bytes(r), 0u);
  EXPECT_EQ(rbuf_is_empty(r), 1);
  rbuf_write(r, "xy", 2);
  // After clearing, only bytes written later are counted.
  EXPECT_EQ(rbuf_get_bytes(r), 2u);
  rbuf_exit(r);
}

TEST(rbuf, AllocatedRecordBecomesVisible) {
  rbuf* r = rbuf_init(1000, 100);
  // The reservation returns where to write a 4-byte record, and the record is counted and readable
  // only after rbuf_alloc_unlock.
  void* p = rbuf_alloc_lock(r, 4);
  ASSERT_NE(p, nullptr);
  memcpy(p, "abcd", 4);
  rbuf_alloc_unlock(r);
  EXPECT_EQ(rbuf_get_bytes(r), 4u);
  char out[100];
  ASSERT_EQ(rbuf_read(r, out, sizeof out), 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  // A zero-length reservation fails with null, like the zero-length write.
  EXPECT_EQ(rbuf_alloc_lock(r, 0), nullptr);
  rbuf_exit(r);
}

void collect(const void* rec, uint32_t len, void* user) {
  static_cast<std::vector<std::string>*>(user)->emplace_back(static_cast<const char*>(rec), len);
}

TEST(rbuf, CallbackReadAndFullWait) {
  rbuf* r = rbuf_init(1000, 100);
  for (int i = 0; i < 8; ++i) rbuf_write(r, rec(i).data(), static_cast<uint32_t>(rec(i).size()));
  // The ring reports full after eight records, although MaxQueueSize was 9 for these sizes.
  EXPECT_EQ(rbuf_is_full(r), 1);
  EXPECT_EQ(rbuf_write_wait(r, "z", 1, 0), -2);  // nobody reads: time-out
  std::vector<std::string> got;
  // Every stored record is handed to collect with the user pointer, emptying the ring, so the next
  // timed write succeeds with 0.
  EXPECT_EQ(rbuf_read_proc(r, collect, &got, 0), 0);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(rbuf_write_wait(r, "z", 1, 0), 0);
  rbuf_exit(r);
}

}  // namespace

namespace {

// A reader waiting on an empty ring is woken by a writer on another thread;
// several writers lose nothing in a ring large enough for all.
TEST(rbuf, WaitingReaderWokenByWriterThreads) {
  // Slots of 64-byte records in 1 MiB number far more than the 8000 records written below, so none
  // should drop.
  rbuf* r = rbuf_init(1 << 20, 64);
  ASSERT_NE(r, nullptr);
  std::thread late([r] {
    // The 100 ms delay lets the reader block before the write arrives.
    usleep(100000);
    rbuf_write(r, "wake", 4);
  });
  char buf[64];
  // A reader the write did not wake would wait for its whole minute.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rbuf_read_timeout(r, buf, sizeof buf, 60000), 4);
  // Six seconds is far under the 60-second timeout, so passing shows the write woke the reader.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_EQ(std::string(buf, 4), "wake");
  late.join();

  constexpr int kWriters = 4, kEach = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([r, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string s = std::to_string(w) + ":" + std::to_string(i);
        rbuf_write(r, s.data(), static_cast<uint32_t>(s.size()));
      }
    });
  std::vector<int> next(kWriters, 0);
  int got = 0;
  // The spins cap ends a test that lost records instead of hanging it; reads that time out after
  // 100 ms return 0 and are skipped.
  for (int spins = 0; got < kWriters * kEach && spins < 100000; ++spins) {
    const int n = rbuf_read_timeout(r, buf, sizeof buf, 100);
    if (n <= 0) continue;
    const std::string s(buf, static_cast<size_t>(n));
    const int w = std::stoi(s.substr(0, s.find(':')));
    // Writers interleave, but each one's records must arrive in write order; next[w] holds the
    // index expected next from writer w.
    EXPECT_EQ(std::stoi(s.substr(s.find(':') + 1)), next[w]) << "each writer's records in order";
    next[w]++;
    ++got;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(got, kWriters * kEach);
  EXPECT_EQ(rbuf_get_drop_count(r), 0u);
  rbuf_exit(r);
}

}  // namespace

#include "libpal/tframe/file_piece_range.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "libpal/tframe/thread_pool.h"

namespace {

// Two inputs side by side: byte i of the first is i % 251, of the second
// that plus one. The reads and the blocks consume saw.
struct two_inputs {
  uint32_t piece;
  int64_t size;  // both inputs end here
  std::vector<int64_t> reads;
  std::vector<int32_t> idx;
  std::vector<uint32_t> lens;
  bool sides_ok = true;
  errp_rec errp{};
};

ssize_t read_two(void* owner, uint8_t* buf, uint32_t len, int64_t off) {
  auto* t = static_cast<two_inputs*>(owner);
  t->reads.push_back(off);
  const int64_t n = std::min<int64_t>(len, t->size - off);
  for (int64_t i = 0; i < n; i++) {
    buf[i] = static_cast<uint8_t>((off + i) % 251);
    buf[t->piece + i] = static_cast<uint8_t>((off + i) % 251 + 1);
  }
  return n;
}

void consume_two(void* owner, const uint8_t* a, uint32_t len, int32_t idx) {
  auto* t = static_cast<two_inputs*>(owner);
  t->idx.push_back(idx);
  t->lens.push_back(len);
  for (uint32_t i = 0; i < len; i++)
    if (static_cast<uint8_t>(a[i] + 1) != a[t->piece + i]) t->sides_ok = false;
}

}  // namespace

// Ranges that are and are not whole pieces and blocks, and an input that
// ends inside the range: every block is seen once, in order, with its
// second side one piece further on.
TEST(FilePieceRange, TwoSidesReadSideBySide) {
  struct tcase {
    uint32_t bs;
    int64_t size;
    uint32_t length;
    std::vector<uint32_t> lens;
  };
  const uint32_t piece = 3000;
  const tcase cases[] = {
      {1000, 100000, 6000, {1000, 1000, 1000, 1000, 1000, 1000}},
      {1000, 100000, 6500, {1000, 1000, 1000, 1000, 1000, 1000, 500}},
      {3000, 100000, 7001, {3000, 3000, 1001}},
      {1000, 2500, 6000, {1000, 1000, 500}},  // the input ends first
  };
  file_piece_ring* ring = file_piece_ring_new_sides(piece, 1, 2);
  ASSERT_NE(ring, nullptr);
  for (const tcase& c : cases) {
    two_inputs t{piece, c.size, {}, {}, {}};
    const file_piece_range r{ring, nullptr, consume_two, &t, &t.errp, c.bs, c.bs, 1000, read_two, nullptr};
    int64_t done = -1;
    EXPECT_EQ(file_piece_range_run(&r, 0, c.length, &done), 0);
    EXPECT_EQ(done, std::min<int64_t>(c.length, c.size));
    EXPECT_EQ(t.lens, c.lens);
    for (size_t i = 0; i < t.idx.size(); i++) EXPECT_EQ(t.idx[i], static_cast<int32_t>(i));
    EXPECT_TRUE(t.sides_ok);
    for (size_t i = 0; i < t.reads.size(); i++) EXPECT_EQ(t.reads[i], static_cast<int64_t>(i) * piece);
  }
  file_piece_ring_free(ring);
  EXPECT_EQ(file_piece_ring_new_sides(piece, 1, 0), nullptr);
  EXPECT_EQ(file_piece_ring_new_sides(0x80000000u, 1, 2), nullptr);
}

namespace {

// An input of `size` bytes (byte i is i % 251) with one bad byte at `bad`:
// a read starting there fails, one crossing it stops short of it, and the
// bytes after it read fine. Reads
// of the piece at `slow` wait `slow_ms` first. What consume saw is kept by
// index.
struct lying_input {
  lying_input(int64_t size_, int64_t bad_ = INT64_MAX) : size(size_), bad(bad_) {}
  int64_t size;
  int64_t bad;
  std::atomic<int64_t> slow{-1};  // changed while workers of a timed-out range still read
  int slow_ms = 0;
  std::mutex m;
  std::map<int32_t, std::pair<uint32_t, uint64_t>> seen;  // idx -> len, byte sum
  bool repeated = false;
  errp_rec* errp = nullptr;
};

ssize_t read_lying(void* owner, uint8_t* buf, uint32_t len, int64_t off, errp_rec* errp) {
  auto* in = static_cast<lying_input*>(owner);
  if (off == in->slow) std::this_thread::sleep_for(std::chrono::milliseconds(in->slow_ms));
  if (off == in->bad) {
    ERRP_SET(errp, VERR_DEV_IO_ERROR, "bad at %lld", static_cast<long long>(off));
    return -1;
  }
  const int64_t upto = off < in->bad ? in->bad : in->size;
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>({len, in->size - off, upto - off}));
  for (int64_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>((off + i) % 251);
  return n;
}

// The one-thread read: its failure goes to the range's record.
ssize_t read_lying_seq(void* owner, uint8_t* buf, uint32_t len, int64_t off) {
  auto* in = static_cast<lying_input*>(owner);
  return read_lying(owner, buf, len, off, in->errp);
}

void consume_lying(void* owner, const uint8_t* p, uint32_t len, int32_t idx) {
  auto* in = static_cast<lying_input*>(owner);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < len; i++) sum += p[i];
  std::lock_guard<std::mutex> g(in->m);
  if (!in->seen.emplace(idx, std::make_pair(len, sum)).second) in->repeated = true;
}

struct range_result {
  int ret;
  int32_t verrno;
  int64_t done;
  std::map<int32_t, std::pair<uint32_t, uint64_t>> seen;
  bool repeated;
};

}  // namespace

// The pool's workers reading their own pieces see the blocks, the bytes
// done and the end of the range that one thread reading in order sees: the
// last piece partial, an input shorter than the range ending on and off a
// block boundary (-110 or a short end), a read failing in the middle while
// the later pieces read fine, blocks larger than a piece.
TEST(FilePieceRange, WorkersReadingTheirOwnPiecesEndAsOneReader) {
  struct tcase {
    const char* what;
    uint32_t bs;
    uint32_t unit;
    int64_t size;
    int64_t bad;
    uint32_t length;
    int ret;
    int32_t verrno;
    int64_t done;
  };
  constexpr uint32_t kPiece = 3000;
  constexpr int64_t kOff = 100;
  const tcase cases[] = {
      {"whole pieces", 1000, 1000, 100000, INT64_MAX, 60000, 0, 0, 60000},
      {"last piece partial", 1000, 1000, 100000, INT64_MAX, 61500, 0, 0, 61500},
      {"input ends on a block boundary", 1000, 1000, 7000, INT64_MAX, 60000, -1, VERR_EOF, 7000},
      {"input ends on a piece boundary", 1000, 1000, 9000, INT64_MAX, 60000, -1, VERR_EOF, 9000},
      {"input ends inside a block", 1000, 1000, 7500, INT64_MAX, 60000, 0, 0, 7500},
      {"empty input", 1000, 1000, 0, INT64_MAX, 60000, -1, VERR_EOF, 0},
      {"read fails at a piece start", 1000, 1000, 100000, 12000, 60000, -1, VERR_DEV_IO_ERROR, 12000},
      {"read fails inside a piece", 1000, 1000, 100000, 13500, 60000, 0, 0, 13500},
      {"read fails inside a piece on a block boundary", 1000, 1000, 100000, 13000, 60000, -1, VERR_EOF, 13000},
      {"blocks larger than a piece", 5000, 5000, 100000, INT64_MAX, 31000, 0, 0, 31000},
      {"blocks larger than a piece, input short", 5000, 5000, 20000, INT64_MAX, 31000, -1, VERR_EOF, 20000},
  };
  thread_pool_param tp{4, "range", nullptr};
  thread_pool* pool = thread_pool_init(&tp);
  ASSERT_NE(pool, nullptr);
  file_piece_ring* ring = file_piece_ring_new(kPiece, 4);
  ASSERT_NE(ring, nullptr);
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    range_result got[2];
    for (int shared = 0; shared < 2; shared++) {
      // The range starts kOff bytes into the input.
      lying_input in{kOff + c.size, c.bad == INT64_MAX ? c.bad : kOff + c.bad};
      errp_rec err{};
      in.errp = &err;
      const file_piece_range r{ring,          shared ? pool : nullptr, consume_lying, &in, &err, c.bs, c.unit, 5000,
                               read_lying_seq, shared ? read_lying : nullptr};
      int64_t done = -1;
      got[shared].ret = file_piece_range_run(&r, kOff, c.length, &done);
      got[shared].verrno = got[shared].ret == 0 ? 0 : err.verrno;
      got[shared].done = done;
      got[shared].seen = in.seen;
      got[shared].repeated = in.repeated;
    }
    for (const range_result& g : got) {
      EXPECT_EQ(g.ret, c.ret);
      EXPECT_EQ(g.verrno, c.verrno);
      EXPECT_EQ(g.done, c.done);
      EXPECT_FALSE(g.repeated);
      // Every block up to the end, once, and none after it.
      int64_t bytes = 0;
      int32_t next = 0;
      for (const auto& [idx, block] : g.seen) {
        EXPECT_EQ(idx, next++);
        bytes += block.first;
      }
      EXPECT_EQ(bytes, c.done);
    }
    EXPECT_EQ(got[0].seen, got[1].seen);
  }
  file_piece_ring_free(ring);
  thread_ctx_exit(pool);
}

// A piece that takes longer than the time-out fails the range with -40;
// the next range waits for the workers still at it and runs whole.
TEST(FilePieceRange, WorkersThatStallTimeOut) {
  thread_pool_param tp{3, "range", nullptr};
  thread_pool* pool = thread_pool_init(&tp);
  ASSERT_NE(pool, nullptr);
  file_piece_ring* ring = file_piece_ring_new(4096, 3);
  ASSERT_NE(ring, nullptr);
  lying_input in{1 << 20};
  in.slow = 8192;
  in.slow_ms = 600;
  errp_rec err{};
  in.errp = &err;
  const file_piece_range r{ring, pool, consume_lying, &in, &err, 4096, 4096, 100, read_lying_seq, read_lying};
  int64_t done = -1;
  EXPECT_EQ(file_piece_range_run(&r, 0, 1 << 16, &done), -1);
  EXPECT_EQ(err.verrno, VERR_TIMEOUT);
  in.slow = -1;
  const file_piece_range later{ring, pool, consume_lying, &in, &err, 4096, 4096, 5000, read_lying_seq, read_lying};
  {
    std::lock_guard<std::mutex> g(in.m);
    in.seen.clear();
  }
  EXPECT_EQ(file_piece_range_run(&later, 0, 1 << 16, &done), 0);
  EXPECT_EQ(done, 1 << 16);
  EXPECT_EQ(in.seen.size(), 16u);
  file_piece_ring_free(ring);
  thread_ctx_exit(pool);
}

namespace {
ssize_t read_zeros(void*, uint8_t* buf, uint32_t len, int64_t) {
  std::memset(buf, 0, len);
  return len;
}
void consume_nothing(void*, const uint8_t*, uint32_t, int32_t) {}
}  // namespace

// The owner frees the ring as soon as a range returns, while a pool worker
// that handed the last buffer back may still be signalling it: every round
// must leave the freed ring untouched (ASan reports a use after free).
TEST(FilePieceRange, RingFreedRightAfterTheRangeReturns) {
  thread_pool_param tp{4, "range", nullptr};
  thread_pool* pool = thread_pool_init(&tp);
  ASSERT_NE(pool, nullptr);
  for (int round = 0; round < 2000; round++) {
    file_piece_ring* ring = file_piece_ring_new(512, 4);
    ASSERT_NE(ring, nullptr);
    errp_rec err{};
    const file_piece_range r{ring, pool, consume_nothing, nullptr, &err, 512, 512, 5000, read_zeros, nullptr};
    int64_t done = -1;
    ASSERT_EQ(file_piece_range_run(&r, 0, 4 * 512, &done), 0) << errp_str(&err);
    ASSERT_EQ(done, 4 * 512);
    file_piece_ring_free(ring);
  }
  thread_ctx_exit(pool);
}

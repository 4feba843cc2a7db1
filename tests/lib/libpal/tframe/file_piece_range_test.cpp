#include "libpal/tframe/file_piece_range.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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
    const file_piece_range r{ring, nullptr, consume_two, &t, &t.errp, c.bs, c.bs, 1000, read_two};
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

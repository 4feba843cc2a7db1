/*
 * Tests mem_add, which adds fixed-length byte records into per-position sums. The sums can be
 * saved as comma-separated hex and restored, either at creation or through set_sum, and folded
 * into one CRC-8 byte per sum word. The test also covers keeping records by index for the batch
 * text, the separate total, which reset leaves alone, and adds from several threads.
 */
#include "libpal/memory/mem_add.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {
std::string crc_hex(mem_add* a) {
  std::vector<uint8_t> out(a->len);
  // One output byte per sum word, so the output has a->len bytes.
  EXPECT_EQ(mem_add_sum_crc8(a, out.data(), out.size()), 0);
  std::string s;
  char b[3];
  for (uint8_t v : out) {
    snprintf(b, sizeof(b), "%02x", v);
    s += b;
  }
  return s;
}

// CRC-8 (polynomial 7, init 0, no reflection, no final XOR) of each sum word
// in big-endian order, written in python from the definition.
std::string python_fold(const std::string& sums) {
  // Each comma-separated sum is read as hex, packed into 4 big-endian bytes, and its CRC-8 printed
  // as two hex digits.
  return run_python(
      "def crc8(d):\n"
      "  c=0\n"
      "  for b in d:\n"
      "    c^=b\n"
      "    for _ in range(8): c=((c<<1)^7)&255 if c&128 else (c<<1)&255\n"
      "  return c\n"
      "print(''.join('%02x'%crc8(int(w,16).to_bytes(4,'big')) for w in '" +
      sums + "'.split(',')))\n");
}
}  // namespace

TEST(MemAdd, SumsFoldAndRestore) {
  mem_add* a = mem_add_malloc(4, 8, nullptr);
  ASSERT_NE(a, nullptr);
  const uint8_t d1[4] = {1, 2, 3, 4}, d2[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // The index is the record's slot; with 8 slots, indices 0 and 1 are both kept.
  mem_add_buf(a, d1, 0);
  mem_add_buf(a, d2, 1);
  char text[256];
  mem_add_get_sum(a, text, sizeof(text));
  // Per-position sums in hex: 1 + 0xFF = 0x100 up to 4 + 0xFF = 0x103.
  EXPECT_STREQ(text, "100,101,102,103");
  EXPECT_EQ(crc_hex(a) + "\n", python_fold(text));
  // A saved text given at creation restores the sums, so b folds to the same CRC bytes.
  mem_add* b = mem_add_malloc(4, 0, text);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(crc_hex(b), crc_hex(a));
  // Three values for a length of 4 are refused, and the sums stay as they were.
  EXPECT_EQ(mem_add_set_sum(b, "1,2,3"), -1);
  mem_add_get_sum(b, text, sizeof(text));
  EXPECT_STREQ(text, "100,101,102,103");
  EXPECT_EQ(mem_add_get_total(a), 2u);
  mem_add_reset(a);
  mem_add_get_sum(a, text, sizeof(text));
  EXPECT_STREQ(text, "0,0,0,0");
  // reset zeroes the sums but keeps the count of 2 added records.
  EXPECT_EQ(mem_add_get_total(a), 2u);
  mem_add_free(a);
  mem_add_free(b);
}

TEST(MemAdd, RecordsOfTheBatch) {
  mem_add* a = mem_add_malloc(2, 4, nullptr);
  ASSERT_NE(a, nullptr);
  const uint8_t r0[2] = {0x0A, 0x0B}, r1[2] = {0x0C, 0x0D};
  mem_add_buf(a, r1, 1);  // pool tasks finish in any order
  mem_add_buf(a, r0, 0);
  char text[64];
  mem_add_get_record(a, text, sizeof(text));
  // Records come out in index order, as hex joined by "|", whatever order they were added in.
  EXPECT_STREQ(text, "0a0b|0c0d");
  mem_add_clear(a);
  mem_add_get_record(a, text, sizeof(text));
  EXPECT_STREQ(text, "");
  mem_add_free(a);
}

// Without records any index is fine and the record text stays empty.
TEST(MemAdd, NoRecordsKept) {
  mem_add* a = mem_add_malloc(2, 0, nullptr);
  ASSERT_NE(a, nullptr);
  const uint8_t r[2] = {1, 2};
  for (int i = 0; i < 5; i++) mem_add_buf(a, r, i);
  char text[64];
  mem_add_get_record(a, text, sizeof(text));
  EXPECT_STREQ(text, "");
  mem_add_get_sum(a, text, sizeof(text));
  // Five adds of {1, 2} give 5 and 10 = 0xa.
  EXPECT_STREQ(text, "5,a");
  mem_add_free(a);
}

TEST(MemAdd, BadSavedTextIsLoggedAndIgnored) {
  stderr_capture cap;
  mem_add* a = mem_add_malloc(4, 0, "1,2");
  ASSERT_NE(a, nullptr);
  // A wrong saved text is logged, yet creation still succeeds, with zero sums.
  EXPECT_NE(cap.text().find("set_sum [1,2] failed"), std::string::npos);
  char text[64];
  mem_add_get_sum(a, text, sizeof(text));
  EXPECT_STREQ(text, "0,0,0,0");
  mem_add_free(a);
}

TEST(MemAdd, ConcurrentAdds) {
  mem_add* a = mem_add_malloc(16, 0, nullptr);
  ASSERT_NE(a, nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([a, t] {
      uint8_t d[16];
      for (int i = 0; i < 16; i++) d[i] = static_cast<uint8_t>(t + i);
      // Thread t adds t + i at position i, 1000 times.
      for (int k = 0; k < 1000; k++) mem_add_buf(a, d, k);
    });
  }
  for (auto& t : ts) t.join();
  // For position i the four threads add (0 + 1 + 2 + 3) + 4i = 4i + 6 each round; at i = 0 that is
  // 6 × 1000 = 6000.
  for (int i = 0; i < 16; i++) EXPECT_EQ(a->sum[i], 1000u * (4 * i + 6)) << i;
  EXPECT_EQ(mem_add_get_total(a), 4000u);
  mem_add_free(a);
}

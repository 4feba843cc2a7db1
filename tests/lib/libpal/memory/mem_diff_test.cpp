/*
 * Checks the diff recorder. It compares buffer pairs at a given base offset, either per byte (one
 * record for each differing byte) or per block (one record for each call whose buffers differ). It
 * stores at most limit records, in order, but still counts every difference, and it tracks the end
 * offset and a status. Results are checked against exact counts, against cmp -l output and against
 * a Python block comparison over random files. Growth of mem_buf and two small byte helpers are
 * covered at the end.
 */
#include "libpal/memory/mem_diff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_buf.h"
#include "support/test_util.h"

namespace {

// Copies each stored record out of the recorder's list as an R by a plain cast, so R must match
// the mode: mem_diff_byte_rec for byte mode, mem_diff_bs_rec for block mode.
template <typename R>
std::vector<R> records(const mem_diff* diff) {
  std::vector<R> out;
  lbuf_iter it{};
  lbuf_iter_init(mem_diff_get_list(diff), &it);
  while (void* d = lbuf_iter_next(&it)) out.push_back(*static_cast<R*>(d));
  return out;
}

// XOR with 0x5a always changes a byte, so exactly the listed indices differ; an index listed twice
// would cancel back to the base value.
std::vector<uint8_t> with_diffs(const std::vector<uint8_t>& base, const std::vector<size_t>& at) {
  std::vector<uint8_t> out = base;
  for (size_t i : at) out[i] ^= 0x5a;
  return out;
}

// Past the limit the differences are only counted, in bulk: every length
// around the eight-byte steps, sparse and dense differences, and the
// records still the first ones in order.
TEST(MemDiff, CountPastTheLimitMatchesAByteByByteCount) {
  // A fixed seed makes every failing case repeat with the same data.
  std::mt19937 rng(11);
  // The lengths 7/8/9, 15/16/17 and 63/64/65 probe the tail left after each whole eight-byte step,
  // and 1000 and 4097 probe longer runs.
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4097}) {
    for (int density : {0, 1, 10, 50, 100}) {
      std::vector<uint8_t> a(len), b(len);
      for (size_t i = 0; i < len; ++i) a[i] = b[i] = static_cast<uint8_t>(rng());
      std::vector<size_t> at;
      for (size_t i = 0; i < len; ++i) {
        // density is a percentage: each byte differs with chance density/100, so 0 gives equal
        // buffers and 100 changes every byte.
        if (static_cast<int>(rng() % 100) >= density) continue;
        // Flipping a single bit always makes b[i] differ from a[i], so at holds exactly the
        // differing indices in ascending order.
        b[i] = static_cast<uint8_t>(a[i] ^ (1u << (rng() % 8)));
        at.push_back(i);
      }
      // The limits 1 and 3 are small, so at most densities the count runs well past the stored
      // records.
      for (int32_t limit : {1, 3}) {
        mem_diff* d = mem_diff_new(MDIFF_BYTE_MODE, limit);
        // The base offset 100 is added to every record offset, as the loop below checks with 100 +
        // at[k].
        ASSERT_EQ(mem_diff_cmp(d, 100, a.data(), len, b.data(), len), 0);
        EXPECT_EQ(mem_diff_get_count(d), static_cast<int64_t>(at.size())) << len << " " << density;
        EXPECT_EQ(mem_diff_get_status(d), at.empty() ? MDIFF_NONE : MDIFF_FOUND);
        const auto recs = records<mem_diff_byte_rec>(d);
        // The number stored is min(differences, limit); for example, 40 differences with limit 3
        // store 3.
        ASSERT_EQ(recs.size(), std::min(at.size(), static_cast<size_t>(limit)));
        for (size_t k = 0; k < recs.size(); ++k) {
          EXPECT_EQ(recs[k].offset, 100 + at[k]);
          EXPECT_EQ(recs[k].b, b[at[k]]);
        }
        mem_diff_free(d);
      }
    }
  }
}

TEST(MemDiff, CountsLimitsAndStatus) {
  const std::vector<uint8_t> a(1024, 7);
  std::vector<size_t> twenty;
  for (size_t i = 0; i < 20; ++i) twenty.push_back(i * 50 + 3);
  const auto b = with_diffs(a, twenty);

  mem_diff* d = mem_diff_new(MDIFF_BYTE_MODE, 8);
  // Twenty differences at 3, 53, ..., 953 with limit 8 give eight records and a count of 20. The
  // end is the base plus the length: 4096 + 1024 = 5120.
  EXPECT_EQ(mem_diff_cmp(d, 4096, a.data(), a.size(), b.data(), b.size()), 0);
  EXPECT_EQ(mem_diff_get_list_count(d), 8u);
  EXPECT_EQ(mem_diff_get_count(d), 20);
  EXPECT_EQ(mem_diff_get_status(d), MDIFF_FOUND);
  EXPECT_EQ(mem_diff_get_end(d), 4096 + 1024);
  const auto recs = records<mem_diff_byte_rec>(d);
  // recs[1] is the second difference, at index 53, so its offset is 4096 + 53 with bytes 7 and 7 ^
  // 0x5a.
  EXPECT_EQ(recs[1].offset, 4096u + 53);
  EXPECT_EQ(recs[1].a, 7);
  EXPECT_EQ(recs[1].b, 7 ^ 0x5a);
  mem_diff_free(d);

  d = mem_diff_new(MDIFF_BYTE_MODE, 1);
  const auto one = with_diffs(a, {9});
  EXPECT_EQ(mem_diff_add_diff(d, 0, a.data(), a.size(), one.data(), one.size()), 0);
  EXPECT_EQ(mem_diff_get_list_count(d), 1u);
  EXPECT_EQ(mem_diff_get_status(d), MDIFF_FOUND);
  // Equal buffers record nothing but move the end.
  EXPECT_EQ(mem_diff_cmp(d, 1024, a.data(), a.size(), a.data(), a.size()), 0);
  // The end follows the last call, 1024 + 1024 = 2048, even though nothing differed; the count
  // stays 1 from the earlier call.
  EXPECT_EQ(mem_diff_get_end(d), 2048);
  EXPECT_EQ(mem_diff_get_count(d), 1);
  mem_diff_free(d);

  // Block mode, limit 0: the first block is stored, later ones counted.
  d = mem_diff_new(MDIFF_BS_MODE, 0);
  // Each call whose buffers differ counts once, giving 3. With limit 0 the first block is still
  // stored, as the next checks assert.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mem_diff_cmp(d, i * 1024, a.data(), a.size(), b.data(), b.size()), 0);
  EXPECT_EQ(mem_diff_get_list_count(d), 1u);
  EXPECT_EQ(mem_diff_get_count(d), 3);
  EXPECT_EQ(mem_diff_get_status(d), MDIFF_FOUND);
  EXPECT_EQ(records<mem_diff_bs_rec>(d)[0].offset, 0u);
  mem_diff_free(d);

  // Lengths that differ.
  d = mem_diff_new(MDIFF_BYTE_MODE, 8);
  // Buffers of 512 and 1024 bytes return MDIFF_LEN_DIFF and record nothing; set_status can then
  // reset the status.
  EXPECT_EQ(mem_diff_cmp(d, 0, a.data(), 512, a.data(), 1024), MDIFF_LEN_DIFF);
  EXPECT_EQ(mem_diff_get_status(d), MDIFF_LEN_DIFF);
  EXPECT_EQ(mem_diff_get_list_count(d), 0u);
  mem_diff_set_status(d, MDIFF_NONE);
  EXPECT_EQ(mem_diff_get_status(d), MDIFF_NONE);
  mem_diff_free(d);

  // Stop at the limit: the difference that fills the recorder ends it.
  d = mem_diff_new(MDIFF_STOP_AT_LIMIT | MDIFF_BS_MODE, 2);
  EXPECT_EQ(mem_diff_add_bs(d, 0, 512), 0);
  // The second block fills limit 2, so the call returns MDIFF_LIMIT. The end has still moved to
  // 512 + 512 = 1024.
  EXPECT_EQ(mem_diff_add_bs(d, 512, 512), MDIFF_LIMIT);
  EXPECT_EQ(mem_diff_get_status(d), MDIFF_LIMIT);
  EXPECT_EQ(mem_diff_get_end(d), 1024);
  mem_diff_free(d);
  d = mem_diff_new(MDIFF_STOP_AT_LIMIT | MDIFF_BYTE_MODE, 5);
  // Twenty differences against limit 5 stop the compare with a count of 5, so nothing after the
  // fifth difference is counted.
  EXPECT_EQ(mem_diff_cmp(d, 0, a.data(), a.size(), b.data(), b.size()), MDIFF_LIMIT);
  EXPECT_EQ(mem_diff_get_count(d), 5);
  mem_diff_free(d);
}

// Writes two random files of the given size through mkstemp. The second differs by up to count
// random byte changes, ten inverted bytes at 1000..1009 and an inverted last byte. The destructor
// removes both files, and size must exceed 1010.
struct diff_files {
  std::string a = "/tmp/zq_diff_a_XXXXXX", b = "/tmp/zq_diff_b_XXXXXX";
  std::vector<uint8_t> da, db;
  diff_files(size_t size, int count, unsigned seed) {
    std::mt19937 rng(seed);
    da.resize(size);
    for (auto& c : da) c = static_cast<uint8_t>(rng());
    db = da;
    // XOR with 1..255 always changes the byte, but two hits on the same index can restore it, so
    // count is only an upper bound.
    for (int i = 0; i < count; ++i) db[rng() % size] ^= static_cast<uint8_t>(1 + rng() % 255);
    // Also a run of neighbours and the very last byte.
    for (size_t i = 1000; i < 1010; ++i) db[i] = static_cast<uint8_t>(~db[i]);
    db[size - 1] = static_cast<uint8_t>(~db[size - 1]);
    save(a, da);
    save(b, db);
  }
  ~diff_files() {
    std::remove(a.c_str());
    std::remove(b.c_str());
  }
  // mkstemp overwrites the trailing XXXXXX of path in place, so a and b hold the real file names
  // afterwards.
  static void save(std::string& path, const std::vector<uint8_t>& data) {
    const int fd = mkstemp(path.data());
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
};

TEST(MemDiff, ByteRecordsAgreeWithCmp) {
  const diff_files f(300000, 200, 5);
  // cmp -l prints a 1-based position and both bytes in octal. The || true is needed because cmp
  // exits nonzero when the files differ.
  std::istringstream cmp(run_shell("cmp -l " + f.a + " " + f.b + " || true"));
  std::vector<std::string> want;
  for (std::string line; std::getline(cmp, line);) {
    std::istringstream fields(line);
    uint64_t pos;
    int x, y;
    // std::oct applies only after pos is read, so the position stays decimal while both bytes are
    // parsed as octal; pos - 1 makes the position 0-based.
    fields >> pos >> std::oct >> x >> y;
    want.push_back(std::to_string(pos - 1) + " " + std::to_string(x) + " " + std::to_string(y));
  }
  ASSERT_GT(want.size(), 150u);

  // A limit of 1000000 stores every difference, while 50 checks that truncation keeps exactly the
  // first 50 of cmp's list.
  for (int64_t limit : {int64_t{1000000}, int64_t{50}}) {
    mem_diff* d = mem_diff_new(MDIFF_BYTE_MODE, static_cast<int32_t>(limit));
    const size_t chunk = 4096;
    // Comparing in 4096-byte chunks, each with its own base offset, must give the same records as
    // one pass, including the run of differences near 1000 and the last byte.
    for (size_t off = 0; off < f.da.size(); off += chunk) {
      const size_t n = std::min(chunk, f.da.size() - off);
      ASSERT_EQ(mem_diff_cmp(d, static_cast<int64_t>(off), &f.da[off], n, &f.db[off], n), 0);
    }
    std::vector<std::string> got;
    for (const auto& r : records<mem_diff_byte_rec>(d))
      got.push_back(std::to_string(r.offset) + " " + std::to_string(r.a) + " " + std::to_string(r.b));
    const size_t stored = std::min(want.size(), static_cast<size_t>(limit));
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(stored)));
    EXPECT_EQ(mem_diff_get_count(d), static_cast<int64_t>(want.size()));
    EXPECT_EQ(mem_diff_get_end(d), static_cast<int64_t>(f.da.size()));
    mem_diff_free(d);
  }
}

TEST(MemDiff, BlockRecordsAgreeWithPython) {
  // 1000077 bytes is not a multiple of 8192, so the final block is short.
  const diff_files f(1000000 + 77, 60, 9);
  const size_t bs = 8192;
  // Python prints the start offset of each 8192-byte block that differs, separated by spaces.
  std::istringstream py(run_python("a = open('" + f.a + "', 'rb').read()\nb = open('" + f.b +
                                   R"(', 'rb').read()
bs = )" + std::to_string(bs) + R"(
print(*[i for i in range(0, len(a), bs) if a[i:i + bs] != b[i:i + bs]])
)"));
  std::vector<uint64_t> want;
  for (uint64_t v; py >> v;) want.push_back(v);
  ASSERT_GT(want.size(), 30u);

  mem_diff* d = mem_diff_new(MDIFF_BS_MODE, 100000);
  // One compare per block means each differing block yields one record, at that block's start
  // offset.
  for (size_t off = 0; off < f.da.size(); off += bs) {
    const size_t n = std::min(bs, f.da.size() - off);
    ASSERT_EQ(mem_diff_cmp(d, static_cast<int64_t>(off), &f.da[off], n, &f.db[off], n), 0);
  }
  std::vector<uint64_t> got;
  for (const auto& r : records<mem_diff_bs_rec>(d)) got.push_back(r.offset);
  EXPECT_EQ(got, want);
  EXPECT_EQ(mem_diff_get_count(d), static_cast<int64_t>(want.size()));
  mem_diff_free(d);
}

TEST(MemDiff, SmallByteRoutines) {
  uint8_t buf[] = {1, 0, 1, 1, 2};
  // All three bytes equal to 1 become 9, and the count of replacements is returned.
  EXPECT_EQ(mem_replace_byte(buf, sizeof buf, 1, 9), 3u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(buf[4], 2);
  const uint8_t zeros[64] = {};
  EXPECT_EQ(mem_is_all_byte(zeros, 0, sizeof zeros), 1);
  EXPECT_EQ(mem_is_all_byte(zeros, 1, sizeof zeros), 0);
  // A zero length gives 0, not 1.
  EXPECT_EQ(mem_is_all_byte(zeros, 0, 0), 0);
}

TEST(MemBuf, GrowthAndTerminator) {
  mem_buf b;
  mem_buf_zero(&b);
  const std::string big(5000, 'x');
  ASSERT_EQ(mem_buf_append(&b, big.data(), big.size()), 0);
  // Appending 5000 bytes to an empty buffer gives a capacity of 12288; every capacity checked here
  // is a multiple of 4096.
  EXPECT_EQ(b.capacity, 12288u);
  EXPECT_EQ(b.len, 5000u);
  // A NUL is kept just past len, which is why data can be read as a C string after the next
  // append.
  EXPECT_EQ(b.data[5000], 0);
  ASSERT_EQ(mem_buf_append(&b, "yz", 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data)), big + "yz");
  mem_buf_clear(&b);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.data[0], 0);
  // set_len beyond capacity grows the buffer to 20480 and sets len directly.
  ASSERT_EQ(mem_buf_set_len(&b, 20000), 0);
  EXPECT_EQ(b.capacity, 20480u);
  EXPECT_EQ(b.len, 20000u);
  mem_buf_exit(&b);
  // exit frees the data and zeroes both the pointer and the capacity, so the struct can be passed
  // to init again.
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);

  ASSERT_EQ(mem_buf_init(&b, 1), 0);
  EXPECT_EQ(b.capacity, 4096u);
  ASSERT_EQ(mem_buf_append(&b, "abc", 3), 0);
  EXPECT_EQ(b.capacity, 4096u);
  EXPECT_STREQ(reinterpret_cast<char*>(b.data), "abc");
  mem_buf_exit(&b);
}

}  // namespace

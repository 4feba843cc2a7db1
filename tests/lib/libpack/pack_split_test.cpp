#include "libpack/pack_split.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpack/pack_ex.h"

namespace {

std::vector<uint8_t> gather(const iovec* list, int count) {
  std::vector<uint8_t> out;
  for (int i = 0; i < count; i++) {
    const auto* p = static_cast<const uint8_t*>(list[i].iov_base);
    out.insert(out.end(), p, p + list[i].iov_len);
  }
  return out;
}

uint32_t next(uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 8;
}

// Kinds of data that give packed pieces of different shapes: literals only
// (random), long matches (zeros, a short period), many short sequences
// (words), kinds changing in the middle of a piece, and a literals-only
// piece between two that are not (bands).
std::vector<uint8_t> make(const std::string& kind, size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  static const char* const words[] = {"block ", "image ", "of ", "the ", "zqz ", "record\n", "length ", "a "};
  for (size_t i = 0; i < n;) {
    if (kind == "random") {
      v[i++] = static_cast<uint8_t>(next(&seed));
    } else if (kind == "zeros") {
      v[i++] = 0;
    } else if (kind == "period") {
      v[i] = static_cast<uint8_t>("abcdefg"[i % 7]);
      i++;
    } else if (kind == "words" || (kind == "mixed" && (i / 100000) % 2 == 0) ||
               (kind == "bands" && (i / 1048576) % 2 == 0)) {
      const char* w = words[next(&seed) % 8];
      for (size_t k = 0; w[k] && i < n; k++) v[i++] = static_cast<uint8_t>(w[k]);
    } else {
      v[i++] = static_cast<uint8_t>(next(&seed));
    }
  }
  return v;
}

struct split_case {
  const char* kind;
  size_t n;
  int threads;
};

// Every joined block unpacks, with the reference decoder and an output
// buffer of exactly the input's size, to the input.
TEST(zsplit, JoinedBlocksUnpackToTheInput) {
  const split_case cases[] = {
      {"random", 2 * 1048576, 6}, {"zeros", 2 * 1048576, 6},  {"period", 2 * 1048576, 4},
      {"words", 2 * 1048576, 8},  {"mixed", 2 * 1048576, 6},  {"mixed", 1048576 + 12345, 3},
      {"words", 2 * ZSPLIT_MIN_PIECE, 2}, {"random", 2 * ZSPLIT_MIN_PIECE + 1, 16}, {"zeros", 4194304 - 3, 16},
      {"mixed", 3 * 1048576 + 1, 5}, {"bands", 3 * 1048576, 3},
      // One byte past a multiple of threads x 4 KiB: the shares, rounded
      // down, would leave a byte for a piece past the last thread's.
      {"mixed", 1048576 + 1, 8}, {"words", 2 * 1048576 + 5, 8},
      // As many pieces as there can be, all literals only: every piece's
      // literals wait for the block's last sequence.
      {"random", ZSPLIT_MAX_PIECES * ZSPLIT_MIN_PIECE, ZSPLIT_MAX_THREADS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.n) + " threads " + std::to_string(c.threads));
    zsplit s{};
    ASSERT_EQ(zsplit_open(&s, c.threads), 0);
    const auto in = make(c.kind, c.n, static_cast<uint32_t>(c.n));
    const iovec* list = nullptr;
    int count = 0;
    const int z = zsplit_pack(&s, in.data(), static_cast<int>(in.size()), &list, &count);
    ASSERT_GT(z, 0);
    ASSERT_LE(count, ZSPLIT_MAX_RANGES);
    const auto packed = gather(list, count);
    ASSERT_EQ(packed.size(), static_cast<size_t>(z));
    EXPECT_LE(z, LZ4_compressBound(static_cast<int>(c.n)));
    std::vector<uint8_t> out(c.n);
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(out.data()), z,
                                  static_cast<int>(out.size())),
              static_cast<int>(c.n));
    EXPECT_TRUE(out == in);
    zsplit_close(&s);
  }
}

// One crew packs block after block: members that wake late for a block
// already finished must neither take a piece of the next one twice nor
// leave one out. The ranges of a block stay as they were while the next one
// packs (a writer may still be storing them).
TEST(zsplit, ManyBlocksInARowOnOneCrew) {
  zsplit s{};
  ASSERT_EQ(zsplit_open(&s, 8), 0);
  const char* const kinds[] = {"words", "random", "bands", "zeros", "mixed"};
  const size_t sizes[] = {2 * ZSPLIT_MIN_PIECE, 2 * 1048576, 1048576 + 4097, 3 * ZSPLIT_MIN_PIECE + 1};
  std::vector<iovec> before;
  std::vector<uint8_t> before_packed;
  for (uint32_t b = 0; b < 60; b++) {
    const auto in = make(kinds[b % 5], sizes[b % 4], b);
    const iovec* list = nullptr;
    int count = 0;
    const int z = zsplit_pack(&s, in.data(), static_cast<int>(in.size()), &list, &count);
    ASSERT_GT(z, 0) << "block " << b;
    const auto packed = gather(list, count);
    ASSERT_TRUE(gather(before.data(), static_cast<int>(before.size())) == before_packed) << "block " << b;
    before.assign(list, list + count);
    before_packed = packed;
    std::vector<uint8_t> out(in.size());
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(out.data()),
                                  z, static_cast<int>(out.size())),
              static_cast<int>(in.size()))
        << "block " << b;
    ASSERT_TRUE(out == in) << "block " << b;
  }
  zsplit_close(&s);
}

// Cutting costs little room: only matches across a cut are lost.
TEST(zsplit, PacksNearlyAsTightlyAsOnePiece) {
  zsplit s{};
  ASSERT_EQ(zsplit_open(&s, 6), 0);
  zcomp z{};
  z.id = ZCOMP_LZ4;
  ASSERT_EQ(zcomp_open_ex(&z), 0);
  for (const char* kind : {"words", "mixed", "zeros"}) {
    const auto in = make(kind, 2 * 1048576, 5);
    std::vector<uint8_t> whole(LZ4_compressBound(static_cast<int>(in.size())));
    const int one = zcomp_pack(&z, in.data(), static_cast<int>(in.size()), whole.data(), static_cast<int>(whole.size()));
    const iovec* list = nullptr;
    int count = 0;
    const int split = zsplit_pack(&s, in.data(), static_cast<int>(in.size()), &list, &count);
    ASSERT_GT(one, 0);
    EXPECT_LE(split, one + one / 50 + 64) << kind;
  }
  zcomp_close(&z);
  zsplit_close(&s);
}

TEST(zsplit, SmallBlocksAndSingleThreadsAreLeftToTheCaller) {
  zsplit s{};
  EXPECT_EQ(zsplit_open(&s, 1), -1);
  EXPECT_EQ(s.work, nullptr);
  zsplit_close(&s);
  ASSERT_EQ(zsplit_open(&s, 4), 0);
  const std::vector<uint8_t> in(2 * ZSPLIT_MIN_PIECE - 1, 'x');
  const iovec* list = nullptr;
  int count = 0;
  EXPECT_EQ(zsplit_pack(&s, in.data(), static_cast<int>(in.size()), &list, &count), 0);
  zsplit_close(&s);
  zsplit_close(&s);  // closing twice is harmless
}

}  // namespace

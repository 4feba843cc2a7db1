/*
 * Checks hash_murmur2 against a Python transcription fed the same bytes, and checks its zero
 * result for empty input.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/hash/hash_small.h"
#include "support/test_util.h"

// MurmurHash2 written out in python from its published definition, fed the
// same inputs (all lengths around the 4-byte word edges, then random ones).
TEST(HashMurmur2, MatchesPythonReference) {
  std::mt19937 rng(99);
  std::vector<std::string> inputs;
  // Lengths 1 to 21 hit every remainder modulo 4 several times, so each tail branch runs.
  for (size_t len = 1; len <= 21; ++len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(rng()));
    inputs.push_back(s);
  }
  inputs.push_back(std::string(1, '\0'));
  inputs.push_back(std::string(1000, '\xff'));
  std::ostringstream hexes;
  for (const auto& s : inputs) {
    for (unsigned char c : s) hexes << std::hex << (c < 16 ? "0" : "") << static_cast<int>(c);
    hexes << ' ';
  }
  // The reference reads words in the machine's byte order and uses a fixed seed, which
  // hash_murmur2 must share since it takes none. The inputs travel to Python as space-separated
  // hex.
  const std::string out = run_python(R"(
import sys
def murmur2(data, seed=0xbadcafe):
    m = 0x5bd1e995
    M = 0xffffffff
    h = (seed ^ len(data)) & M
    n = len(data) // 4 * 4
    for i in range(0, n, 4):
        k = int.from_bytes(data[i:i+4], sys.byteorder)
        k = (k * m) & M
        k ^= k >> 24
        k = (k * m) & M
        h = ((h * m) & M) ^ k
    rest = data[n:]
    if len(rest) >= 3: h ^= rest[2] << 16
    if len(rest) >= 2: h ^= rest[1] << 8
    if len(rest) >= 1:
        h ^= rest[0]
        h = (h * m) & M
    h ^= h >> 13
    h = (h * m) & M
    h ^= h >> 15
    return h
print(' '.join(str(murmur2(bytes.fromhex(x))) for x in ')" +
                                     hexes.str() + R"('.split()))
)");
  std::istringstream want(out);
  for (const auto& s : inputs) {
    uint32_t w = 0;
    // ASSERT stops the loop if Python printed fewer values than there are inputs.
    ASSERT_TRUE(want >> w);
    EXPECT_EQ(hash_murmur2(s.data(), s.size()), w) << "length " << s.size();
  }
}

// A null pointer with a nonzero length, or a zero length, gives 0.
TEST(HashMurmur2, EmptyInputIsZero) {
  EXPECT_EQ(hash_murmur2(nullptr, 5), 0u);
  EXPECT_EQ(hash_murmur2("abc", 0), 0u);
}

/*
 * Checks the seeded generators against transcriptions in Python run through run_python. It also
 * checks how rand_u32 builds a value from two rand() calls, the half-open bounds of rand_range,
 * and the character sets of the random strings. The xorshift and lagged generators keep
 * process-wide state, so each test seeds before it draws.
 */
#include "libpal/hash/rand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "support/test_util.h"

namespace {

// The xorshift sequence against a python transcription of the generator.
TEST(Rand, XorshiftMatchesReference) {
  // The seed is 12346 while the Python state starts at 12345: rand_seed(n) gives the same sequence
  // as a state of n - 1.
  rand_seed(12346);
  std::istringstream ref(
      run_python("x=12345\n"
                 "for _ in range(20):\n"
                 "  x^=(x<<13)&0xffffffff; x^=x>>17; x^=(x<<5)&0xffffffff\n"
                 "  print(x)\n"));
  // Each Python line is one 32-bit result of the 13, 17, 5 shifts, each masked to 32 bits.
  for (int i = 0; i < 20; i++) {
    uint32_t want = 0;
    ref >> want;
    EXPECT_EQ(rand_xorshift32(), want) << i;
  }
}

// A seed of 1 would leave the state at zero, the generator's fixed point.
TEST(Rand, SeedOneDoesNotStickAtZero) {
  rand_seed(1);
  const uint32_t a = rand_xorshift32(), b = rand_xorshift32();
  // A state stuck at zero would return 0 forever, so a non-zero first value that differs from the
  // second shows it moved.
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

TEST(Rand, U32UsesBothHalves) {
  srand(5);
  const uint32_t a = static_cast<uint32_t>(rand()), b = static_cast<uint32_t>(rand());
  srand(5);
  // The first rand() fills the upper 16 bits, because shifting a uint32_t drops its own upper
  // half; the second call gives only its low 16 bits.
  EXPECT_EQ(rand_u32(), (a << 16) | (b & 0xFFFF));
}

TEST(Rand, RangeStaysInsideAndRefusesEmptyRanges) {
  // The ranges include the full 32-bit span and one ending at 0xFFFFFFFF, where lo + width
  // arithmetic is nearest to overflow.
  for (const auto& r : {std::pair<uint32_t, uint32_t>{0, 1},
                        {5, 8},
                        {70000, 70003},
                        {0, 0xFFFFFFFF},
                        {0xFFFFFFF0, 0xFFFFFFFF}}) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 300; ++i) {
      const uint32_t v = rand_range(r.first, r.second);
      ASSERT_GE(v, r.first);
      ASSERT_LT(v, r.second);
      seen.insert(v);
    }
    // With width 16 and 300 draws, the chance of missing a value is about 16 × (15/16)^300, small
    // enough to demand every value.
    if (r.second - r.first <= 16) {
      EXPECT_EQ(seen.size(), r.second - r.first);  // every value reached
    }
  }
  stderr_capture cap;
  // An empty range (9, 9) and an inverted range (9, 3) both return lo and log "empty range".
  EXPECT_EQ(rand_range(9, 9), 9u);
  EXPECT_EQ(rand_range(9, 3), 9u);
  EXPECT_NE(cap.text().find("empty range"), std::string::npos);
}

TEST(Rand, Strings) {
  char out[9];
  rand_str_alnum(out, sizeof(out));
  EXPECT_EQ(std::strlen(out), 8u);
  EXPECT_EQ(std::strspn(out, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), 8u);
  rand_str_hex(out, sizeof(out));
  EXPECT_EQ(std::strspn(out, "0123456789abcdef"), 8u);
  char one[1] = {'k'};
  // A one-byte buffer gets no characters and not even a terminator, so 'k' survives.
  rand_str_alnum(one, 1);
  EXPECT_EQ(one[0], 'k');
}

// The lagged generator against a python transcription of its definition.
TEST(Rand, LaggedGeneratorMatchesItsDefinition) {
  // The Python reference fills 31 words with the top halves of a 64-bit LCG, forces w[0] odd, then
  // adds the word three places back into the current one and emits it shifted right by 1.
  const std::string out = run_python(R"(
M64 = (1 << 64) - 1
s = 1234567
w = []
for _ in range(31):
    s = (s * 6364136223846793005 + 1) & M64
    w.append(s >> 32)
w[0] |= 1
i, j = 3, 0
for _ in range(40):
    w[i] = (w[i] + w[j]) & 0xffffffff
    print(w[i] >> 1)
    i, j = (i + 1) % 31, (j + 1) % 31
)");
  rand_lagged_seed(1234567);
  std::string got;
  for (int k = 0; k < 40; ++k) got += std::to_string(rand_lagged_next()) + "\n";
  EXPECT_EQ(got, out);
}
}  // namespace

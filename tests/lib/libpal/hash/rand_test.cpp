#include "libpal/hash/rand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_util.h"

namespace {

// The xorshift sequence against a python transcription of the generator.
TEST(Rand, XorshiftMatchesReference) {
  rand_seed(12346);
  std::istringstream ref(
      run_python("x=12345\n"
                 "for _ in range(20):\n"
                 "  x^=(x<<13)&0xffffffff; x^=x>>17; x^=(x<<5)&0xffffffff\n"
                 "  print(x)\n"));
  for (int i = 0; i < 20; i++) {
    uint32_t want = 0;
    ref >> want;
    EXPECT_EQ(rand_xorshift32(), want) << i;
  }
}

// A seed of 1 would leave the state at zero, the generator's fixed point.
TEST(Rand, SeedOneDoesNotStickAtZero) {
  rand_seed(1);
  EXPECT_NE(rand_xorshift32(), 0u);
}

TEST(Rand, U32UsesBothHalves) {
  srand(5);
  const uint32_t a = static_cast<uint32_t>(rand()), b = static_cast<uint32_t>(rand());
  srand(5);
  EXPECT_EQ(rand_u32(), (a << 16) | (b & 0xFFFF));
}

}  // namespace

/*
 * Tests memory_random_imp. With flag 0 the bytes come from rand_xorshift32 after rand_seed, so the
 * output can be reproduced; a null buffer returns -1 and reports a failed check on stderr. Flag 1
 * and the reseed variant need only fill with nonzero data.
 */
#include "libpal/memory/mem_random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/hash/rand.h"
#include "support/test_util.h"

namespace {

// Whole values in machine order, then the first bytes of one more value.
TEST(MemoryRandom, FillsValuesInMachineOrderWithAPartialTail) {
  rand_seed(777);
  unsigned char buf[11] = {};
  // Ten bytes are two whole 32-bit values plus the first two bytes of a third; memcmp compares
  // them in machine byte order.
  EXPECT_EQ(memory_random_imp(0, buf, 10), 10);
  EXPECT_EQ(buf[10], 0);  // nothing past n
  rand_seed(777);
  uint32_t want[3];
  for (auto& v : want) v = rand_xorshift32();
  EXPECT_EQ(memcmp(buf, want, 10), 0);
}

TEST(MemoryRandom, SixBytesAndEdgeCases) {
  unsigned char buf[6];
  EXPECT_EQ(memory_random_imp(0, buf, 6), 6);
  EXPECT_EQ(memory_random_imp(0, buf, 0), 0);
  stderr_capture cap;
  // stderr_capture collects the failed-check text so it can be searched.
  EXPECT_EQ(memory_random_imp(0, nullptr, 6), -1);
  EXPECT_NE(cap.text().find("expr[buf]: chk_assert failed"), std::string::npos);
}

TEST(MemoryRandom, RandFlagAndReseedFill) {
  std::vector<unsigned char> a(4096), b(4096);
  EXPECT_EQ(memory_random_imp(1, a.data(), a.size()), 4096);
  EXPECT_EQ(memory_random_reseed(b.data(), b.size()), 4096);
  EXPECT_NE(a, std::vector<unsigned char>(4096));
  EXPECT_NE(b, std::vector<unsigned char>(4096));
  EXPECT_EQ(memory_random(a.data(), 3), 3);
}

}  // namespace

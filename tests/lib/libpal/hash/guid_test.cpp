/*
 * Checks GUID formatting, the uniqueness of new GUIDs and the aborts on wrongly sized buffers.
 */
#include "libpal/hash/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

namespace {
TEST(Guid, TextShowsTheBytesInOrder) {
  const uint8_t g[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  char out[PL_GUID_MAX_STR];
  // Bytes print in their stored order as uppercase hex, grouped 8-4-4-4-12 digits inside braces.
  EXPECT_STREQ(guid_fmt_str(g, out, sizeof(out)), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
}

// Drawn from the kernel: GUIDs made in the same second differ.
TEST(Guid, NewGuidsDifferWithinOneSecond) {
  std::set<std::string> seen;
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  for (int i = 0; i < 100; ++i) {
    char out[PL_GUID_MAX_STR];
    ASSERT_NE(guid_new_str(out, sizeof(out)), nullptr);
    EXPECT_TRUE(std::regex_match(out, form)) << out;
    seen.insert(out);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(GuidDeathTest, WrongSizesAreProgrammingErrors) {
  uint8_t g[16];
  char small[20];
  EXPECT_DEATH(guid_get_buf(g, 15), "len==16|len == 16");
  // A 20-byte buffer is shorter than the 38 characters and terminator of the text, so formatting
  // aborts.
  EXPECT_DEATH(guid_fmt_str(g, small, sizeof(small)), "PL_GUID_MAX_STR");
}
}  // namespace

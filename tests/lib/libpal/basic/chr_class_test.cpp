/*
 * Checks str_is_chr_class against a table of texts and flag masks, expecting 1 or 0. An empty text
 * with flags 0 gives 1.
 */
#include "libpal/basic/chr_class.h"

#include <gtest/gtest.h>

namespace {

TEST(ChrClass, Cases) {
  struct {
    const char* text;
    int flags;
    int want;
  } cases[] = {
      {"0x1F", STR_CHR_XDIGIT, 0},
      {"1F", STR_CHR_XDIGIT, 1},
      {"ab12", 3, 1},
      {"ab12", 1, 0},
      {"", 0, 1},
      {"12", 2, 1},
      {"1g", 4, 0},
      {"Zz", 1, 1},
      {"\xc3\xa9", 7, 0},
      {"a b", 3, 0},
      {"fF09", STR_CHR_XDIGIT, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(str_is_chr_class(c.text, c.flags), c.want) << c.text << " " << c.flags;
}

}  // namespace

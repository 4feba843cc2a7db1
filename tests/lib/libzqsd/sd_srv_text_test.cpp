// Server texts reach the terminal without anything a terminal would act on:
// C0 and C1 controls in every form go, every other character stays whole.
#include <gtest/gtest.h>

#include <string>

#include "libzqsd/sd_priv.h"

namespace {

std::string shown(const std::string& in, bool lines = false, size_t size = 256) {
  std::string out(size, 'Z');
  sd_srv_text(out.data(), size, in.data(), in.size(), lines);
  return out.c_str();
}

TEST(SdSrvText, ControlsGoCharactersStay) {
  struct {
    const char* what;
    std::string in, want;
  } cases[] = {
      {"plain", "disk 1", "disk 1"},
      {"escape and DEL", "a\x1b[2J\x7f" "b", "a[2Jb"},
      {"C1 as UTF-8 (CSI, NEL)", "a\xc2\x9b" "3J\xc2\x85" "b", "a3Jb"},
      {"C1 as a lone 8-bit byte", "a\x9b" "2J\x85\x80" "b", "a2Jb"},
      {"UTF-8 whose continuation bytes lie in 0x80..0x9f", "\xe2\x82\xac \xc3\xa9 \xe6\x97\xa5",
       "\xe2\x82\xac \xc3\xa9 \xe6\x97\xa5"},
      {"Latin-1 letters above 0x9f stay", "caf\xe9 \xfc", "caf\xe9 \xfc"},
      {"a cut sequence at the end", "ok\xe2\x82", "ok\xe2"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.want) << c.what;
}

TEST(SdSrvText, LinesKeepBreaksAndTabsOnlyWhenAsked) {
  EXPECT_EQ(shown("a\nb\tc\r", true), "a\nb\tc");
  EXPECT_EQ(shown("a\nb\tc\r", false), "abc");
}

TEST(SdSrvText, ACharacterThatDoesNotFitIsLeftOutWhole) {
  // Room for "ab" and the NUL: the euro sign's three bytes do not fit.
  EXPECT_EQ(shown("ab\xe2\x82\xac", false, 4), "ab");
  EXPECT_EQ(shown("ab\xe2\x82\xac", false, 6), "ab\xe2\x82\xac");
}

}  // namespace

/*
 * Tests str_replace.h against Python's str.replace on random inputs and fixed cases, plus in-place
 * character replacement; results allocated by the library are released with os_free.
 */
#include "libpal/string/str_replace.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

TEST(StrReplace, RandomAgainstPython) {
  std::mt19937 rng(127);
  const char* froms[] = {"a", "aa", "ab", "ba", "x-", "abc"};
  const char* tos[] = {"", "b", "yy", "aa", "---"};
  std::string ours, code;
  for (int i = 0; i < 400; ++i) {
    std::string text(rng() % 14, ' ');
    for (auto& ch : text) ch = "abx-"[rng() % 4];
    const char* from = froms[rng() % 6];
    const char* to = tos[rng() % 5];
    // 0 means replace all, which Python spells as -1.
    const size_t max = rng() % 4;
    char* r = str_replace_imp(text.c_str(), from, to, max, nullptr, 0);
    ASSERT_NE(r, nullptr);
    // The angle brackets make empty results visible in the compared text.
    ours += std::string("<") + r + ">\n";
    os_free(r);
    code += "print('<' + '" + text + "'.replace('" + from + "', '" + to + "', " +
            (max ? std::to_string(max) : "-1") + ") + '>')\n";
  }
  EXPECT_EQ(ours, run_python(code));
}

TEST(StrReplace, Cases) {
  // Matches are taken left to right without overlap, so "aaa" becomes "ba".
  char* r = str_replace_dup("aaa", "aa", "b");
  EXPECT_STREQ(r, "ba");
  os_free(r);
  r = str_replace_imp("xx-xx", "x", "yy", 1, nullptr, 0);
  EXPECT_STREQ(r, "yyx-xx");
  os_free(r);
  r = str_replace_dup("abc", "", "z");  // an empty pattern replaces nothing
  EXPECT_STREQ(r, "abc");
  os_free(r);
  char out[6];
  // "a::b::c" is 7 characters plus the NUL.
  EXPECT_STREQ(str_replace_buf("a.b.c", ".", "::", out, sizeof out), nullptr);  // needs 8
  char out8[8];
  EXPECT_STREQ(str_replace_buf("a.b.c", ".", "::", out8, sizeof out8), "a::b::c");
}

TEST(StrReplace, Characters) {
  char t[] = "a/b/c/d";
  // Only the first 2 occurrences change.
  EXPECT_STREQ(str_replace_chr_n(t, 2, '/', '\\'), "a\\b\\c/d");
  EXPECT_STREQ(str_replace_chr(t, '/', '_'), "a\\b\\c_d");
  wchar_t w[] = L"x.y.z";
  EXPECT_STREQ(str_wreplace_chr(w, L'.', L'-'), L"x-y-z");
  char s[] = "path/";
  // A 0 cuts off the last character, and an empty string stays empty.
  EXPECT_STREQ(str_set_last_chr(s, 0), "path");
  char e[] = "";
  EXPECT_STREQ(str_set_last_chr(e, 'x'), "");
}

}  // namespace

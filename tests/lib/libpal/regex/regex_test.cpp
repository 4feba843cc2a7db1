/*
 * Checks regmatch_imp and cns_reg against grep -E and sed -E run through the shell, and the
 * mem_find searches against fixed offsets and std::string::find. Expected results come from
 * run_shell on every run, so printf, grep and sed must be on the path. sh_quote wraps each text so
 * the shell passes it through unchanged.
 */
#include "libpal/regex/regex.h"

#include <gtest/gtest.h>

#include <string>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_find.h"
#include "support/test_util.h"

namespace {

// Each ' becomes '\'' (close the quote, an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The same text and pattern through grep -E and sed -E.
TEST(regex, MatchesAgreeWithGrep) {
  const char* cases[][2] = {{"Error: x", "^error"}, {"Error: x", "^Error"}, {"abc123", "[0-9]{3}$"},
                            {"a.b", "a\\.b"},       {"axb", "a\\.b"},       {"foo bar", "(foo|baz) bar"},
                            {"line1\nline2", "^line2$"}, {"ABC", "b"}};
  for (auto& c : cases) {
    for (int icase = 0; icase < 2; ++icase) {
      // grep -q prints nothing; "&& echo 1 || echo 0" turns its exit status into a digit.
      const std::string cmd = "printf '%s' " + sh_quote(c[0]) + " | grep -E -z -q " + (icase ? "-i " : "") +
                              sh_quote(c[1]) + " && echo 1 || echo 0";
      // grep -z reads the whole text as one record; ^ and $ then only
      // match at its ends, so the multi-line case is checked per line.
      std::string want = run_shell(std::string(c[0]).find('\n') == std::string::npos
                                       ? cmd
                                       : "printf '%s\\n' " + sh_quote(c[0]) + " | grep -E -q " + (icase ? "-i " : "") +
                                             sh_quote(c[1]) + " && echo 1 || echo 0");
      // regmatch_imp takes the pattern first and the text second; want[0] - '0' turns the shell's
      // "1" or "0" into a number.
      EXPECT_EQ(regmatch_imp(c[1], c[0], icase), want[0] - '0') << c[0] << " ~ " << c[1] << " icase " << icase;
    }
  }
  EXPECT_EQ(str_regmatch("Error: x", "^error"), 0);
  EXPECT_EQ(str_regimatch("Error: x", "^error"), 1);
  // An invalid pattern gives 0, a non-match, rather than an error.
  EXPECT_EQ(regmatch_imp("(", "x", 0), 0);
}

TEST(regex, ReplaceAgreesWithSed) {
  // Covers empty matches (x*, b*), anchors and a replacement that contains the pattern, all
  // compared with sed's /g output.
  const char* cases[][3] = {{"a1b22c", "[0-9]+", "#"}, {"abc", "x*", "-"}, {"abc", "b*", "-"},
                            {"aaa", "a", "aa"},         {"hello world", "o", "0"}, {"abc", "^", ">"},
                            {"abc", "$", "<"},          {"xyz", "q", "r"}};
  for (auto& c : cases) {
    const std::string want =
        run_shell("printf '%s' " + sh_quote(c[0]) + " | sed -E " + sh_quote(std::string("s/") + c[1] + "/" + c[2] + "/g"));
    char* got = cns_reg(c[0], c[1], c[2]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), want) << c[0] << " s/" << c[1] << "/" << c[2] << "/g";
    os_free(got);
  }
  // A replacement equal to the match still returns a new string that the caller frees.
  char* same = cns_reg("abc", "b", "b");
  EXPECT_STREQ(same, "abc");
  os_free(same);
  // An invalid pattern gives null instead of a string.
  EXPECT_EQ(cns_reg("abc", "(", "x"), nullptr);
}

TEST(mem_find, PlainMaskAndHex) {
  const char buf[] = "xxabcxx";
  // The arguments are the haystack and its length, then the needle and its length. A haystack
  // shorter than the needle, or an empty needle, gives null.
  EXPECT_EQ(static_cast<const char*>(mem_find_qs(buf, 7, "abc", 3)), buf + 2);
  EXPECT_EQ(mem_find_qs(buf, 2, "abc", 3), nullptr);
  EXPECT_EQ(mem_find_qs(buf, 7, "abc", 0), nullptr);
  EXPECT_EQ(static_cast<const char*>(mem_find_qs_str(buf, 7, "xx")), buf);
  EXPECT_EQ(static_cast<const char*>(mem_find_qs_str(buf, 7, "cxx")), buf + 4);
  const char aaab[] = "aaab";
  // The partial match at offset 0 ("aa" then "a") must not hide the real one at offset 1.
  EXPECT_EQ(static_cast<const char*>(mem_find_bytes(aaab, 4, "aab", 3)), aaab + 1);
  const char xabc[] = "xabc";
  // The mask has the pattern's length and '?' marks a wildcard byte; a mask shorter than the
  // pattern gives null.
  EXPECT_EQ(static_cast<const char*>(mem_find_mask(xabc, 4, "a?c", 3, "_?_")), xabc + 1);
  EXPECT_EQ(mem_find_mask(xabc, 4, "a?c", 3, "_?"), nullptr);
  EXPECT_EQ(static_cast<const char*>(mem_find_hex(xabc, 4, "6263")), xabc + 2);
  // In hex patterns '?' stands for any one byte; invalid hex digits give null.
  EXPECT_EQ(static_cast<const char*>(mem_find_hex(xabc, 4, "61?63")), xabc + 1);
  EXPECT_EQ(mem_find_hex(xabc, 4, "zz"), nullptr);
}

// Every position of a pattern agrees with std::string::find.
TEST(mem_find, AgreesWithStringFind) {
  const std::string hay = "abracadabra cadabra abracadabra";
  // Each pattern, including a miss and the whole 11-character word, must hit the first occurrence
  // that find reports.
  const char* pats[] = {"abra", "cad", "a", "ra c", "bra abr", "zzz", "abracadabra"};
  for (const char* p : pats) {
    const void* f = mem_find_qs(hay.data(), hay.size(), p, strlen(p));
    const size_t want = hay.find(p);
    if (want == std::string::npos) EXPECT_EQ(f, nullptr) << p;
    else EXPECT_EQ(static_cast<const char*>(f) - hay.data(), static_cast<long>(want)) << p;
  }
}

}  // namespace

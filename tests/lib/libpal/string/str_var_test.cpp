/*
 * Tests the $NAME/${NAME} and %NAME% environment expansion, glob templates built from variables,
 * str_var_get appending into a str_buf, and the glob matcher pl_glob_match checked against the C
 * library's fnmatch. The fixture sets known variables before each expansion test. stderr_capture
 * collects what the library logs, so each row can check its log text or check that nothing was
 * logged.
 */
#include "libpal/string/str_var.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"
#include "support/test_util.h"

namespace {

// The expanded text is allocated by the library and must be released with os_free, so it is copied
// into a std::string first.
std::string expand(const char* text) {
  char* r = str_expand_env(text);
  std::string s = r;
  os_free(r);
  return s;
}

std::string expand_pct(const char* text) {
  char* r = str_expand_pct_env(text);
  std::string s = r;
  os_free(r);
  return s;
}

class StrVar : public ::testing::Test {
 protected:
  // HOME and ZQ_T_A get fixed values, ZQ_T_B is set but empty, and NOPE is removed. This makes the
  // expected output and log text of every row predictable.
  void SetUp() override {
    setenv("HOME", "/h", 1);
    setenv("ZQ_T_A", "alpha", 1);
    setenv("ZQ_T_B", "", 1);
    unsetenv("NOPE");
  }
};

// An unknown variable is kept in ${NAME} form whatever form it was written in, and is logged as
// get_failed. An unclosed brace is left as written and logged as a syntax error. A lone '$' before
// '$', '-' or the end of the text is dropped, as in "end$" -> "end".
TEST_F(StrVar, DollarForms) {
  const struct {
    const char* text;
    const char* want;
    const char* log;  // expected in the log, or nullptr for no log
  } rows[] = {
      {"${HOME}/x", "/h/x", nullptr},
      {"$HOME/x", "/h/x", nullptr},
      {"$HOME.x", "${HOME.x}", "var=[HOME.x] get_failed"},
      {"${NOPE}", "${NOPE}", "[${NOPE}] var=[NOPE] get_failed"},
      {"$NOPE", "${NOPE}", "var=[NOPE] get_failed"},
      {"a${b", "a${b", "[a${b] syntax error"},
      {"${", "${", "syntax error"},
      {"$$ZQ_T_A", "alpha", nullptr},
      {"$-x", "-x", nullptr},
      {"$ZQ_T_A$ZQ_T_A", "alphaalpha", nullptr},
      {"$ZQ_T_A:$ZQ_T_A=", "alpha:alpha=", nullptr},
      {"$ZQ_T_A\\x", "alpha\\x", nullptr},
      {"x${}y", "xy", nullptr},
      {"[${ZQ_T_B}]", "[]", nullptr},
      {"end$", "end", nullptr},
      {"plain text", "plain text", nullptr},
      {"", "", nullptr},
  };
  // Each row gets its own capture, so the log from one row cannot satisfy or spoil the next row.
  for (const auto& r : rows) {
    stderr_capture cap;
    EXPECT_EQ(expand(r.text), r.want) << r.text;
    const std::string log = cap.text();
    if (r.log) {
      EXPECT_NE(log.find(r.log), std::string::npos) << r.text << ": " << log;
    } else {
      EXPECT_EQ(log, "") << r.text;
    }
  }
}

// Where both syntaxes agree, the shell is the reference.
TEST_F(StrVar, AgreesWithTheShell) {
  // These texts use only forms where both syntaxes agree. In "$ZQ_T_A-z", for example, both the
  // shell and the expander end the name at '-'.
  const std::vector<std::string> texts = {"${HOME}/x", "$HOME/x", "a${ZQ_T_A}b$ZQ_T_A-z", "$ZQ_T_A/$HOME/",
                                          "x${ZQ_T_B}y"};
  for (const auto& t : texts) {
    // printf %s adds no newline, and the double quotes let the shell expand the variables set on
    // the same command line.
    std::string out = run_shell("HOME=/h ZQ_T_A=alpha ZQ_T_B= /bin/sh -c 'printf %s \"" + t + "\"'");
    EXPECT_EQ(expand(t.c_str()), out) << t;
  }
}

// The literal runs of 10000 bytes and the 5000-byte unknown name check that long input is neither
// cut nor split. The capture only keeps the get_failed log off the console.
TEST_F(StrVar, LongRunsStayIntact) {
  const std::string lit(10000, 'a');
  EXPECT_TRUE(expand((lit + "${ZQ_T_A}" + lit).c_str()) == lit + "alpha" + lit);
  const std::string name(5000, 'N');
  stderr_capture cap;
  EXPECT_TRUE(expand(("${" + name + "}").c_str()) == "${" + name + "}");
}

TEST_F(StrVar, GlobTemplatesAndBuffers) {
  // Each variable becomes "?*", i.e. at least one character, so "${date}" turns into a glob that
  // matches any non-empty value.
  char* g = str_vars_to_glob("log_${date}_*.txt");
  EXPECT_STREQ(g, "log_?*_*.txt");
  os_free(g);
  char buf[64];
  EXPECT_STREQ(str_vars_to_glob_buf("$a-$b", buf, sizeof buf), "?*-?*");
  EXPECT_STREQ(str_expand_env_buf("${HOME}/y", buf, sizeof buf), "/h/y");
  char small[4];
  stderr_capture cap;
  // "alpha" plus its NUL needs 6 bytes, but small holds 4, so the _buf call yields an empty
  // string.
  EXPECT_STREQ(str_expand_env_buf("${ZQ_T_A}", small, sizeof small), "");
}

// Each call appends to the same buffer: the env value "alpha", then "${NOPE}" for the failed
// lookup (logged with the whole text), then "?*" from the star getter. The final check sees all
// three joined.
TEST_F(StrVar, GetAppendsToABuffer) {
  str_buf* b = str_buf_new();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(str_var_get("t", b, str_var_dup_env, "ZQ_T_A", nullptr), 0);
  {
    stderr_capture cap;
    EXPECT_EQ(str_var_get("whole $NOPE", b, str_var_dup_env, "NOPE", nullptr), 0);
    EXPECT_NE(cap.text().find("[whole $NOPE] var=[NOPE] get_failed"), std::string::npos);
  }
  EXPECT_EQ(str_var_get("t", b, str_var_dup_star, "any", nullptr), 0);
  EXPECT_STREQ(str_buf_get(b), "alpha${NOPE}?*");
  str_buf_free(b);
}

// "%%" expands to nothing, so "100%%" gives "100". An unknown name, an unclosed "%HOME" or a lone
// '%' is kept as written. No row logs anything.
TEST_F(StrVar, PercentForms) {
  const struct {
    const char* text;
    const char* want;
  } rows[] = {{"%HOME%\\x", "/h\\x"},
              {"100%%", "100"},
              {"%NOPE%", "%NOPE%"},
              {"a%HOME", "a%HOME"},
              {"%ZQ_T_A%%HOME%", "alpha/h"},
              {"50% off", "50% off"},
              {"", ""},
              {"%ZQ_T_B%|", "|"}};
  for (const auto& r : rows) {
    stderr_capture cap;
    EXPECT_EQ(expand_pct(r.text), r.want) << r.text;
    EXPECT_EQ(cap.text(), "");
  }
  char buf[32];
  EXPECT_STREQ(str_expand_pct_env_buf("%HOME%/z", buf, sizeof buf), "/h/z");
}

// Patterns in the syntax both share, checked against the C library.
TEST(StrGlob, TableAgreesWithFnmatch) {
  // Each pattern is checked both case-sensitively and with FNM_CASEFOLD. pl_glob_match's third
  // argument selects ignoring case and its fourth turns on debug logging.
  const struct {
    const char* pat;
    const char* text;
  } rows[] = {
      {"*.vmdk", "a.vmdk"},
      {"*.vmdk", "a.VMDK"},
      {"a*b*c", "aXbYbZc"},
      {"a*b*c", "aXbYbZ"},
      {"[!a-c]x", "dx"},
      {"[!a-c]x", "bx"},
      {"[]]", "]"},
      {"[]a]", "a"},
      {"[]a]", "b"},
      {"\\*", "*"},
      {"\\*", "a"},
      {"?", ""},
      {"?", "a"},
      {"??", "a"},
      {"*", ""},
      {"", ""},
      {"", "a"},
      {"a", ""},
      {"[a-]", "-"},
      {"[a-]", "a"},
      {"[a-]", "b"},
      {"[abc", "[abc"},
      {"[abc", "a"},
      {"[", "["},
      {"*[", "x["},
      {"*a", "aaa"},
      {"a*", "a"},
      {"*ab", "aab"},
      {"*a*a*", "aa"},
      {"**", "x"},
      {"*?*", ""},
      {"[A-Z]*", "Q1"},
      {"[A-Z]*", "q1"},
      {"*.0[0-9][0-9]", "x.000"},
      {"*.0[0-9][0-9]", "x.0a0"},
      {"\\[x]", "[x]"},
      {"a\\?", "a?"},
      {"a\\?", "ab"},
      {"[!]]", "a"},
      {"[!]]", "]"},
      {"*[!.]", "abc."},
      {"*x*y*z", "xxyyzz"},
  };
  for (const auto& r : rows) {
    const int want = fnmatch(r.pat, r.text, 0) == 0;
    EXPECT_EQ(pl_glob_match(r.pat, r.text, 0, 0), want) << r.pat << " ~ " << r.text;
    const int iwant = fnmatch(r.pat, r.text, FNM_CASEFOLD) == 0;
    EXPECT_EQ(pl_glob_match(r.pat, r.text, 1, 0), iwant) << r.pat << " ~i " << r.text;
  }
}

// Random patterns built from pieces whose meaning both matchers share.
TEST(StrGlob, RandomPatternsAgreeWithFnmatch) {
  // Seed 42 makes the 20000 cases the same on every run. The pieces stick to syntax both matchers
  // read alike, and the text alphabet includes '*', '?', ']' and '-' so that escaped and literal
  // matches are exercised.
  std::mt19937 rng(42);
  const std::vector<std::string> pieces = {"a",     "b",    "c",    "*",   "?",   "[ab]", "[!a]",
                                           "[a-c]", "[]a]", "[a-]", "\\*", "\\?", "A",    "[B-C]"};
  const std::string text_chars = "abcAB*?]-";
  int mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string pat, text;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) pat += pieces[rng() % pieces.size()];
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) text += text_chars[rng() % text_chars.size()];
    for (int icase = 0; icase < 2; ++icase) {
      const int want = fnmatch(pat.c_str(), text.c_str(), icase ? FNM_CASEFOLD : 0) == 0;
      // Only the first 9 mismatches are reported one by one, to keep the output short; the total
      // is checked afterwards.
      if (pl_glob_match(pat.c_str(), text.c_str(), icase, 0) != want && ++mismatches < 10) {
        ADD_FAILURE() << pat << " ~ " << text << " icase=" << icase;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A class cut off by the end of the pattern is a literal '[' here, also
// after a range start (the C library refuses that one).
TEST(StrGlob, UnterminatedClassIsLiteral) {
  // The cut-off "[a-" matches itself literally, so it does not match "xa" as a class would.
  EXPECT_EQ(pl_glob_match("x[a-", "x[a-", 0, 0), 1);
  EXPECT_EQ(pl_glob_match("x[a-", "xa", 0, 0), 0);
  EXPECT_EQ(pl_glob_match("a\\", "a\\", 0, 0), 1);  // a trailing backslash stands for itself
}

// Lists are separated by '|'. "y||x" matches "x" through its third pattern. The backslash in
// "a\\|b" does not let the list match the text "a|b".
TEST(StrGlob, PatternLists) {
  const struct {
    const char* text;
    const char* list;
    int exact, icase;
  } rows[] = {
      {"x.000", "*.000|*.001", 1, 1},
      {"x.001", "*.000|*.001", 1, 1},
      {"x.002", "*.000|*.001", 0, 0},
      {"a.VMDK", "*.vmdk|*.vhd", 0, 1},
      {"a.vhd", "*.vmdk|*.vhd", 1, 1},
      {"", "", 1, 1},
      {"x", "y||x", 1, 1},
      {"X", "y||x", 0, 1},
      {"a|b", "a\\|b", 0, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pl_glob_match_any(r.text, r.list), r.exact) << r.text << " in " << r.list;
    EXPECT_EQ(pl_glob_imatch_any(r.text, r.list), r.icase) << r.text << " in " << r.list;
  }
  stderr_capture cap;
  EXPECT_EQ(pl_glob_match_any_dbg("ab", "ax|ay"), 0);
  EXPECT_EQ(pl_glob_imatch_any_dbg("AY", "ax|ay"), 1);
  // The _dbg variants log the step that failed. Here "ay" against "ab" stops with d=[y] c=[b].
  EXPECT_NE(cap.text().find("d=[y] c=[b] back_pat=0 return false"), std::string::npos);
}

// With debug set to 1, a failed match logs why; with 0, the same failure logs nothing.
TEST(StrGlob, DebugLogsWhyAMatchFailed) {
  {
    stderr_capture cap;
    EXPECT_EQ(pl_glob_match("?", "", 0, 1), 0);
    EXPECT_NE(cap.text().find("Wildcard: anything but nul"), std::string::npos);
  }
  {
    stderr_capture cap;
    EXPECT_EQ(pl_glob_match("[a]", "", 0, 1), 0);
    EXPECT_NE(cap.text().find("Character class: No possible match"), std::string::npos);
  }
  {
    stderr_capture cap;
    EXPECT_EQ(pl_glob_match("ab", "ax", 0, 1), 0);
    EXPECT_NE(cap.text().find("d=[b] c=[x] back_pat=0 return false"), std::string::npos);
  }
  stderr_capture cap;
  EXPECT_EQ(pl_glob_match("ab", "ax", 0, 0), 0);
  EXPECT_EQ(cap.text(), "");
}

}  // namespace

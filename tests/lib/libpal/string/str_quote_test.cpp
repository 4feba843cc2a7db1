/*
 * Tests the quoting helpers in str_quote.h: display forms that wrap text only when it holds
 * certain characters, an INI value form that refuses line breaks, single-quote shell quoting
 * verified by running results through sh and Python's shlex, and str_unquote, which strips
 * matching outer quotes in place.
 */
#include "libpal/string/str_quote.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

TEST(StrQuote, DisplayForms) {
  using fn = char* (*)(const char*, char*, size_t);
  struct {
    fn f;
    const char* text;
    const char* want;
  } cases[] = {
      {str_quote_arg_dq, "a b", "\"a b\""},  {str_quote_arg_dq, "\"a b", "\"a b"},
      {str_quote_arg_dq, "", "\"\""},        {str_quote_arg_dq, nullptr, "\"\""},
      {str_quote_arg_dq, "a$b", "a$b"},      {str_quote_arg_sq, "x;y", "'x;y'"},
      {str_quote_arg_sq, "x\ty", "'x\ty'"},  {str_quote_var_sq, "$HOME", "'$HOME'"},
      {str_quote_var_dq, "50%", "\"50%\""},  {str_quote_var_dq, "plain", "plain"},
      {str_quote_ini_val, "a#b", "\"a#b\""}, {str_quote_ini_val, "a\tb", "a\tb"},
      {str_quote_ini_val, "", "\"\""},
  };
  // The rows show that text already starting with '"' is left as is, null is treated as empty and
  // becomes "", and '$' alone does not trigger double quotes.
  for (const auto& c : cases) {
    char out[32];
    EXPECT_STREQ(c.f(c.text, out, sizeof out), c.want) << (c.text ? c.text : "(null)");
  }
  char small[4];
  stderr_capture cap;
  // Quoted, "a b c" needs 8 bytes against 4.
  EXPECT_STREQ(str_quote_arg_dq("a b c", small, sizeof small), "");  // emptied on overflow
}

TEST(StrQuote, IniValueWithLineBreakIsRefused) {
  char out[32] = "junk";
  stderr_capture cap;
  // A '\n' or '\r' would end the value's INI line, so the call returns null and empties the buffer
  // it was given.
  EXPECT_EQ(str_quote_ini_val("1\n[evil]\nk=v", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(str_quote_ini_val("1\rx", out, sizeof out), nullptr);
}

TEST(StrQuote, ShellForms) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"it's", "'it'\\''s'"}, {"", "''"}, {"''", "\"''\""}, {"a'", "'a'\\'"}, {"plain", "'plain'"},
  };
  for (const auto& c : cases) {
    char out[32];
    EXPECT_STREQ(str_quote_shell_sq(c.text, out, sizeof out), c.want) << c.text;
  }
  char out9[9], out10[10];
  // The result "'it'\''s'" is 9 characters, so 10 bytes are needed.
  EXPECT_EQ(str_quote_shell_sq("it's", out9, sizeof out9), nullptr);  // 9 characters + NUL
  EXPECT_STREQ(str_quote_shell_sq("it's", out10, sizeof out10), "'it'\\''s'");
  EXPECT_EQ(str_quote_shell_sq("x", nullptr, 0), nullptr);
}

TEST(StrQuote, ShellRoundTripThroughShAndShlex) {
  std::mt19937 rng(1270);
  const std::string alphabet = "ab '\"$`\\ \t;*~&|()<>!\n";
  std::vector<std::string> texts = {"", "'", "''", "'''", "$(echo pwned)", "a'b\"c"};
  for (int i = 0; i < 200; ++i) {
    std::string t(rng() % 12, ' ');
    for (auto& ch : t) ch = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  // Each quoted text becomes a printf argument printed with a NUL after it, and the expected
  // output is the texts joined the same way.
  std::string cmd = "printf '%s\\0'", py = "import shlex\nok = 0\n", want;
  for (const auto& t : texts) {
    char out[128];
    ASSERT_NE(str_quote_shell_sq(t.c_str(), out, sizeof out), nullptr);
    cmd += std::string(" ") + out;
    want += t + '\0';
    // hex() carries the exact bytes into Python without having to escape them there.
    py += "ok += shlex.split(bytes.fromhex('" + hex(out) + "').decode()) == [bytes.fromhex('" + hex(t) +
          "').decode()]\n";
  }
  // The whole printf command is quoted once more and passed to sh -c, so every text goes through
  // two levels of quoting.
  EXPECT_EQ(run_shell("sh -c " +
                      [&] {
                        char q[65536];
                        return std::string(str_quote_shell_sq(cmd.c_str(), q, sizeof q));
                      }()),
            want);
  EXPECT_EQ(run_python(py + "print(ok)\n"), std::to_string(texts.size()) + "\n");
}

}  // namespace

namespace {

// Matching outer quotes and the spaces inside them are stripped repeatedly, so the nested case
// unwraps to z, while a lone quote or quotes not at both ends are left as they are.
TEST(StrQuote, Unquote) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {" \"a b\" ", "a b"}, {"'x'", "x"}, {"\" ' y ' \"", "y"}, {"\"'\"'\"'\"'z'\"'\"'\"'\"", "z"},
      {"\"", "\""},         {"", ""},     {"a\"b\"", "a\"b\""},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    EXPECT_STREQ(str_unquote(s.data()), c.want) << c.text;
  }
}

}  // namespace

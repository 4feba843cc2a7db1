/*
 * Tests str_cmdline_to_argv, which splits a command line with a two-call protocol, by comparing it
 * with python's subprocess.list2cmdline on random argument lists. Also tests str_argv_to_cmdline
 * for display, the first-word helpers and the name-safety checks. The split helper makes the
 * sizing call with null outputs, then the filling call into buffers of exactly the reported sizes,
 * and checks that both calls report the same numbers. The count includes a final null slot, as in
 * main's argv.
 */
#include "libpal/string/str_cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/string/str_safe.h"
#include "support/test_util.h"

namespace {

// Splits with a sizing call first, then a filling call into outputs of
// exactly that size (ASan catches any byte written past them).
std::vector<std::string> split(const std::string& line, size_t* count_out = nullptr) {
  size_t count = 0, size = 0;
  // Null argv and storage ask only for the count of slots and the bytes of string storage.
  EXPECT_EQ(str_cmdline_to_argv(line.c_str(), nullptr, nullptr, &count, &size), 0);
  std::vector<char*> argv(count);
  std::vector<char> storage(size);
  size_t count2 = 0, size2 = 0;
  EXPECT_EQ(str_cmdline_to_argv(line.c_str(), argv.data(), storage.data(), &count2, &size2), 0);
  EXPECT_EQ(count2, count);
  EXPECT_EQ(size2, size);
  if (count_out) *count_out = count;
  std::vector<std::string> args;
  // Even an empty line reports one slot, the null terminator; the early return keeps argv[count -
  // 1] from being read when count is 0.
  EXPECT_GE(count, 1u);
  if (count == 0) return args;
  EXPECT_EQ(argv[count - 1], nullptr);
  // Stops before the terminating null slot.
  for (size_t i = 0; i + 1 < count; ++i) args.push_back(argv[i]);
  return args;
}

// Random argument lists; the program name holds no quotes or backslashes
// (it is read with the simple rule), the other arguments hold anything of
// blanks, double quotes and backslashes.
const char* kPyList2cmdline = R"PY(
import random, subprocess
random.seed(1137)
prog_chars = 'abc/._- \t'
arg_chars = ['a', 'b', ' ', '\t', '"', '\\', '\\\\', '\\"', '""']
def h(s): return 'x' + s.encode().hex()
for _ in range(500):
    prog = ''.join(random.choice(prog_chars) for _ in range(random.randrange(1, 6)))
    if not prog.strip(): prog = 'p' + prog
    args = [prog] + [''.join(random.choice(arg_chars) for _ in range(random.randrange(0, 7)))
                     for _ in range(random.randrange(0, 6))]
    print(' '.join(h(s) for s in [subprocess.list2cmdline(args)] + args))
)PY";

// Each python line holds the joined command line and then the arguments, every field hex-encoded
// behind an 'x'. The check on lines bounds the loop, and the script's 500 iterations must all
// arrive.
TEST(StrCmdline, RoundTripWithPythonList2cmdline) {
  std::istringstream in(run_python(kPyList2cmdline));
  int lines = 0;
  for (std::string line; std::getline(in, line) && lines < 1000; ++lines) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    // The 'x' keeps an empty argument as a word for >>.
    for (std::string w; words >> w;) fields.push_back(unhex(w.substr(1)));  // "x" + hex digits
    ASSERT_GE(fields.size(), 2u);
    const std::vector<std::string> want(fields.begin() + 1, fields.end());
    size_t count = 0;
    EXPECT_EQ(split(fields[0], &count), want) << "line [" << fields[0] << "]";
    // One more than the arguments because of the null slot.
    EXPECT_EQ(count, want.size() + 1);
  }
  EXPECT_EQ(lines, 500);
}

TEST(StrCmdline, ToArgvEdgeCases) {
  size_t count = 0;
  using V = std::vector<std::string>;
  // A backslash before a quote gives a literal quote, and "" inside a quoted part gives one quote
  // ("f""g" becomes f"g). The count 6 is 5 words plus the null slot.
  EXPECT_EQ(split(R"(prog a "b c" d\"e "f""g")", &count), (V{"prog", "a", "b c", "d\"e", "f\"g"}));
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(split(R"(p \\\"x)"), (V{"p", "\\\"x"}));        // 3 backslashes: one and a quote
  EXPECT_EQ(split(R"(p \\\\"x y")"), (V{"p", "\\\\x y"}));  // 4 backslashes: two, quoting opens
  EXPECT_EQ(split("prog \t  \t "), (V{"prog"}));
  // Backslashes not followed by a quote are kept as they are, even at the end of the line.
  EXPECT_EQ(split(R"(p a\\b c\)"), (V{"p", "a\\\\b", "c\\"}));          // no quote after: literal
  EXPECT_EQ(split(R"(p 'a b' "c d' e)"), (V{"p", "a b", "c d", "e"}));  // the quotes are interchangeable
  EXPECT_EQ(split(R"(p "" x)"), (V{"p", "", "x"}));
  // The first word is read without escapes, so its backslash stays; quotes still group it.
  EXPECT_EQ(split(R"("my prog"\x 'y')"), (V{"my prog\\x", "y"}));  // the program: no escapes
  EXPECT_EQ(split(""), V{});
  // A null line fails with -1 and errno set to EINVAL.
  EXPECT_EQ(str_cmdline_to_argv(nullptr, nullptr, nullptr, &count, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(StrCmdline, CountsAloneSizeBothOutputs) {
  size_t count = 0, size = 0;
  ASSERT_EQ(str_cmdline_to_argv("ab \"c d\" e", nullptr, nullptr, &count, &size), 0);
  EXPECT_EQ(count, 4u);
  // Storage counts only string bytes with their NULs: "ab" 3, "c d" 4 and "e" 2 make 9; pointers
  // are not included. The count 4 is 3 words plus the null slot.
  EXPECT_EQ(size, 3u + 4u + 2u);
}

TEST(StrCmdline, ArgvToCmdlineIsForDisplay) {
  const char* args[] = {"a", "b c", "d\"e"};
  char out[32];
  EXPECT_EQ(str_argv_to_cmdline(2, args, out, sizeof out), 0);
  // Every word is followed by a blank, a word with a blank is wrapped in double quotes, and an
  // embedded quote is left as it is.
  EXPECT_STREQ(out, "a \"b c\" ");
  EXPECT_EQ(str_argv_to_cmdline(3, args, out, sizeof out), 0);
  EXPECT_STREQ(out, "a \"b c\" d\"e ");  // not escaped
  // 9 bytes exactly hold the 8 characters and the NUL.
  EXPECT_EQ(str_argv_to_cmdline(2, args, out, 9), 0);
  EXPECT_STREQ(out, "a \"b c\" ");
  // A line that does not fit is told by the result: its words may be
  // secrets, and nothing of them (nor any overflow line) is logged.
  const char* secret[] = {"zqdd", "if=http://u:Hunter2Pass@h/x"};
  stderr_capture cap;
  // When the line does not fit, the result is STR_SAFE_OVERFLOW, the output is empty and nothing
  // reaches stderr.
  EXPECT_EQ(str_argv_to_cmdline(3, args, out, 8), STR_SAFE_OVERFLOW);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(str_argv_to_cmdline(2, secret, out, 16), STR_SAFE_OVERFLOW);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(cap.text(), "");
}

TEST(StrCmdline, FirstWord) {
  struct Case {
    const char* in;
    // Each row gives the input and the first word after str_cut_first_arg, or null when nothing is
    // cut.
    const char* cut;  // after str_cut_first_arg, or null when nothing is cut
  } cases[] = {
      {"\"/a b/p\" -x", "\"/a b/p\""}, {"/bin/p -x y", "/bin/p"}, {"/bin/p", nullptr},
      {"\"/a b/p", nullptr},           {"\"/a b/p\"", nullptr},
  };
  for (const auto& c : cases) {
    char buf[32];
    strcpy(buf, c.in);
    char* r = str_cut_first_arg(buf);
    if (c.cut) {
      // The returned pointer is where the NUL was written, right after the first word; a quoted
      // word keeps its quotes. A single word or an unclosed quote leaves the text as it was and
      // gives null.
      EXPECT_EQ(r, buf + strlen(c.cut)) << c.in;
      EXPECT_STREQ(buf, c.cut);
    } else {
      EXPECT_EQ(r, nullptr) << c.in;
      EXPECT_STREQ(buf, c.in);
    }
  }

  char out[6];
  EXPECT_STREQ(str_first_word_buf("ls -l", out, sizeof out), "ls");
  // With 6 bytes a longer word followed by more text is cut to 5 characters, but a lone word that
  // is too long gives "".
  EXPECT_STREQ(str_first_word_buf("toolong -l", out, sizeof out), "toolo");  // cut silently
  EXPECT_STREQ(str_first_word_buf("ls", out, sizeof out), "ls");
  {
    stderr_capture cap;
    EXPECT_STREQ(str_first_word_buf("toolong", out, sizeof out), "");  // bounded copy empties
  }

  char line[32];
  // Only the first word is replaced; the rest of the line, with its leading blank, is copied after
  // it.
  EXPECT_STREQ(str_replace_first_word("old -a b", "/new", line, sizeof line), "/new -a b");
  EXPECT_STREQ(str_replace_first_word("old", "/new", line, sizeof line), "/new");
}

TEST(StrCmdline, NameTests) {
  EXPECT_EQ(str_is_digits("0123"), 1);
  // An empty string counts as all digits, and a null name counts as safe.
  EXPECT_EQ(str_is_digits(""), 1);
  EXPECT_EQ(str_is_digits("12a"), 0);
  EXPECT_EQ(str_has_multi_colon("::1"), 1);
  EXPECT_EQ(str_has_multi_colon("host:80"), 0);
  EXPECT_EQ(str_is_safe_name(nullptr), 1);
  EXPECT_EQ(str_is_safe_name("disk-01_a.b"), 1);
  for (const char* bad : {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b"}) {
    EXPECT_EQ(str_is_safe_name(bad), 0) << bad;
    EXPECT_EQ(str_is_safe_query_key(bad), 0) << bad;
  }
  // A name may hold & and =, a query key may hold neither, and a query value may hold = and / but
  // not &.
  EXPECT_EQ(str_is_safe_name("a&b=c"), 1);
  EXPECT_EQ(str_is_safe_query_key("a&b"), 0);
  EXPECT_EQ(str_is_safe_query_key("a=b"), 0);
  EXPECT_EQ(str_is_safe_query_key("ab"), 1);
  EXPECT_EQ(str_is_safe_query_val("a=b/c"), 1);
  EXPECT_EQ(str_is_safe_query_val("a&b"), 0);
}

TEST(StrCmdline, CheckName) {
  struct Case {
    const char* text;
    int flags;
    int ret;
    const char* msg;
  } cases[] = {
      {"", 1, 0, "Can't be empty"},
      {"", 2, 1, ""},
      {"a&b", 2 | 8, 0, "Can't Contain [&]"},
      {"a&b", 2 | 4 | 8, 0, "Can't Contain [&=]"},
      {"a b&", 2 | 8, 0, "Can't Contain [;/\\\"'?:@# ]"},
      {"x[1]", 16, 0, "Can't Contain [[]]"},
      {"x[1]", 2 | 4 | 8, 1, ""},
      {"ok", 31, 1, ""},
  };
  for (const auto& c : cases) {
    char msg[STR_CHECK_MSG_SIZE] = "";
    EXPECT_EQ(str_check_name(c.text, c.flags, msg), c.ret) << c.text << " " << c.flags;
    EXPECT_STREQ(msg, c.msg) << c.text << " " << c.flags;
  }
}

}  // namespace

#include "libpal/string/str_shown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/env/malloc.h"

namespace {

std::string shown(const std::string& text, int mode) {
  char* s = str_shown_dup(text.c_str(), mode);
  std::string r = s ? s : "(null)";
  os_free(s);
  return r;
}

// Each text, as a word shows it and as a whole line shows it.
const struct {
  std::string text, word, line;
} kCases[] = {
    {"plain words 0-9 ~", "plain words 0-9 ~", "plain words 0-9 ~"},
    {"\033]0;pwned\007", "\\033]0;pwned\\a", "\\033]0;pwned\\a"},
    {"o\033[2J.bin", "o\\033[2J.bin", "o\\033[2J.bin"},
    {"a\tb\nc", "a\\tb\\nc", "a\tb\nc"},
    {"\b\v\f\r", "\\b\\v\\f\\r", "\\b\\v\\f\\r"},
    {std::string("x\x01y\x7f", 4), "x\\001y\\177", "x\\001y\\177"},
    {"back\\slash", "back\\\\slash", "back\\slash"},
    // Printable UTF-8 stays; a C1 control (U+009B, the 8-bit CSI), a lone
    // CSI byte and a cut sequence do not.
    {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
    {"\xc2\x9b" "2J", "\\302\\2332J", "\\302\\2332J"},
    {"\x9b" "2J", "\\2332J", "\\2332J"},
    {"cut\xe2\x82", "cut\\342\\202", "cut\\342\\202"},
    {"", "", ""},
};

TEST(StrShown, WordsAndLines) {
  for (const auto& c : kCases) {
    EXPECT_EQ(shown(c.text, STR_SHOWN_WORD), c.word) << c.word;
    EXPECT_EQ(shown(c.text, STR_SHOWN_LINE), c.line) << c.line;
    EXPECT_EQ(str_shown_differs(c.text.c_str(), STR_SHOWN_WORD), c.word != c.text) << c.word;
    EXPECT_EQ(str_shown_differs(c.text.c_str(), STR_SHOWN_LINE), c.line != c.text) << c.line;
  }
  EXPECT_EQ(shown(std::string(), STR_SHOWN_WORD), "");
  char* null_text = str_shown_dup(nullptr, STR_SHOWN_WORD);
  ASSERT_NE(null_text, nullptr);
  EXPECT_STREQ(null_text, "");
  os_free(null_text);
}

// A log entry: a line's form, with its line breaks escaped.
TEST(StrShown, OneLineEscapesLineBreaksOnly) {
  EXPECT_EQ(shown("name=t/nl\n2026-12-16 ERROR FORGED", STR_SHOWN_ONE_LINE),
            "name=t/nl\\n2026-12-16 ERROR FORGED");
  EXPECT_EQ(shown("a\tb\\c\033]0;x\007\r", STR_SHOWN_ONE_LINE), "a\tb\\c\\033]0;x\\a\\r");
  EXPECT_EQ(str_shown_differs("tab\tand\\back", STR_SHOWN_ONE_LINE), 0);
  EXPECT_EQ(str_shown_differs("one\ntwo", STR_SHOWN_ONE_LINE), 1);
}

// A console message: its own last line break ends it, every other line
// break and every tab inside it is shown by name.
TEST(StrShown, MessageKeepsOnlyItsFinalLineBreak) {
  const struct {
    std::string text, want;
  } rows[] = {
      {"error: [a\n2026-12-16 error: FORGED] gone\n", "error: [a\\n2026-12-16 error: FORGED] gone\n"},
      {"warning: [x\ty]\n", "warning: [x\\ty]\n"},
      {"no end\tof line", "no end\\tof line"},
      {"two ends\n\n", "two ends\\n\n"},
      {"\n", "\n"},
      {"\n\n", "\\n\n"},
      {"\t", "\\t"},
      {"back\\slash \033[2J\r\n", "back\\slash \\033[2J\\r\n"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(shown(r.text, STR_SHOWN_MESSAGE), r.want) << r.want;
    EXPECT_EQ(str_shown_differs(r.text.c_str(), STR_SHOWN_MESSAGE), r.want != r.text) << r.want;
  }
  // The final byte of a measured piece is the piece's own end.
  char out[32];
  EXPECT_EQ(str_shown_imp("a\nb\n", 2, out, sizeof out, STR_SHOWN_MESSAGE), 3u);
  EXPECT_STREQ(out, "a\n");
}

TEST(StrShown, NoByteAShownFormHoldsDrivesATerminal) {
  std::string every;
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  for (int mode : {STR_SHOWN_WORD, STR_SHOWN_LINE, STR_SHOWN_ONE_LINE, STR_SHOWN_MESSAGE}) {
    const std::string s = shown(every, mode);
    for (unsigned char c : s) {
      EXPECT_FALSE(c < 0x20 && !(mode == STR_SHOWN_LINE && c == '\n') &&
                   !((mode == STR_SHOWN_LINE || mode == STR_SHOWN_ONE_LINE) && c == '\t'))
          << int(c);
      EXPECT_NE(c, 0x7f);
      EXPECT_LT(c, 0x80) << "no byte above 0x7f stands alone in a shown form of single bytes";
    }
  }
}

TEST(StrShown, MeasuresAndCutsAtAWholeEscape) {
  const char* text = "ab\033cd";
  const size_t need = str_shown_imp(text, strlen(text), nullptr, 0, STR_SHOWN_WORD);
  EXPECT_EQ(need, strlen("ab\\033cd") + 1);
  char out[16];
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(str_shown_imp(text, strlen(text), out, 5, STR_SHOWN_WORD), need);
  EXPECT_STREQ(out, "ab");  // "\\033" does not fit in the 2 bytes left
  EXPECT_EQ(out[5], 'Z');
  EXPECT_EQ(str_shown_imp(text, strlen(text), out, need, STR_SHOWN_WORD), need);
  EXPECT_STREQ(out, "ab\\033cd");
}

}  // namespace

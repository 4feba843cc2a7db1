/*
 * Tests the typed scan and print helpers for separated lists, along with substrings, fields,
 * boolean words, key/value lookups, query building and version numbers. Fixed cases pin return
 * codes and logged messages, which are caught with stderr_capture. Token splitting, query encoding
 * and version order are also checked against Python's re, urllib.parse and list comparison on the
 * same inputs. Strings from the allocating calls are released with os_free.
 */
#include "libpal/string/str_kv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

TEST(StrKv, ScanfTypedList) {
  uint64_t a = 0;
  uint32_t b = 0;
  char* c = nullptr;
  // The type list is '|'-separated, each name takes one output pointer in order, and the return is
  // the number of values filled.
  EXPECT_EQ(str_scanf_sep_val("12,ff,abc", ",", 0, "u64|x32|str", &a, &b, &c), 3);
  EXPECT_EQ(a, 12u);
  EXPECT_EQ(b, 0xffu);
  EXPECT_STREQ(c, "abc");
  os_free(c);
  // With fewer types than fields the scan stops after two, and "abc" is ignored.
  EXPECT_EQ(str_scanf_sep_val("12,ff,abc", ",", 0, "u64|x32", &a, &b), 2);

  int i = 0;
  uint64_t x = 0;
  // With the fourth argument 1, each pointer is followed by an int giving its target's size. 'x'
  // types read hex, so "1F" becomes 0x1f.
  EXPECT_EQ(str_scanf_sep_val("-5;1F", ";", 1, "int|x64", &i, int{sizeof i}, &x, int{sizeof x}), 2);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(x, 0x1fu);
  {
    stderr_capture cap;
    // Passing size 4 for a uint64_t fails the size check, returns -1 and logs the assertion text.
    EXPECT_EQ(str_scanf_sep_val("1,2", ",", 1, "u32|u64", &b, int{sizeof b}, &x, 4), -1);
    EXPECT_NE(cap.text().find("expr[vlen==sizeof(uint64_t)]: chk_assert failed"), std::string::npos);
  }
  {
    stderr_capture cap;
    errno = 0;
    // An unknown type name is logged and also sets errno.
    EXPECT_EQ(str_scanf_sep_val("1", ",", 0, "bogus", &b), -1);
    EXPECT_NE(cap.text().find("invalid param [bogus]"), std::string::npos);
    EXPECT_NE(errno, 0);
  }
  EXPECT_EQ(str_scanf_sep_val("1", ",", 0, "u32", nullptr), -1);

  char text[] = "a b,\\tz";
  char *s1 = nullptr, *s2 = nullptr;
  // The in-place variant cuts the caller's buffer and returns pointers into it (s1 == text), so
  // text must outlive s1 and s2. 'estr' turns the escape "\t" into a tab.
  EXPECT_EQ(str_scanf_sep_val_inplace(text, ",", 0, "str|estr", &s1, &s2), 2);
  EXPECT_EQ(s1, text);
  EXPECT_STREQ(s1, "a b");
  EXPECT_STREQ(s2, "\tz");
}

TEST(StrKv, SprintfTypedList) {
  char out[32];
  // The return counts the fields written.
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, ",", "u32|str", 7u, "x"), 2);
  EXPECT_STREQ(out, "7,x");
  // 1<<40 prints in decimal, 255 as x64 gives "ff", and 16 as x32 gives "10"; the separator may be
  // longer than one character.
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, "::", "u64|x64|x32|int", uint64_t{1} << 40, uint64_t{255},
                                16u, -3),
            4);
  EXPECT_STREQ(out, "1099511627776::ff::10::-3");
  stderr_capture cap;
  // An 'estr' entry fails with -1, and the fields written before it stay in out.
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, ",", "u32|estr", 1u, "x"), -1);
  EXPECT_STREQ(out, "1");
  char tiny[4];
  // "toolong" needs 8 bytes and the buffer holds 4.
  EXPECT_EQ(str_sprintf_sep_val(tiny, sizeof tiny, ",", "str", "toolong"), -1);
}

TEST(StrKv, Substrings) {
  char out[8];
  EXPECT_STREQ(str_substr_buf("abcdef", 2, 3, out, sizeof out), "cde");
  // A start equal to the length gives an empty result.
  EXPECT_STREQ(str_substr_buf("abcdef", 6, 3, out, sizeof out), "");
  // The result is clipped to the buffer: 7 characters plus the terminator fit in 8.
  EXPECT_STREQ(str_substr_buf("abcdefghijkl", 1, 100, out, sizeof out), "bcdefgh");
  char* s = str_substr("abcdef", 4, 10);
  EXPECT_STREQ(s, "ef");
  os_free(s);
  // Unlike the buffer variant, the allocating one returns nullptr when the start is at the end.
  EXPECT_EQ(str_substr("abc", 3, 1), nullptr);
  // Whole fields are kept as long as they fit: "a,bb,ccc" is 8 characters and needs 9 bytes, so
  // the result stops at "a,bb".
  EXPECT_STREQ(str_get_sep_max_substr_buf("a,bb,ccc,dddd", ',', out, sizeof out), "a,bb");
  EXPECT_STREQ(str_get_sep_max_substr_buf("abc", ',', out, sizeof out), "abc");
}

TEST(StrKv, Booleans) {
  struct {
    const char* text;
    int want;
  } cases[] = {{"Yes", 1}, {"OFF", 0}, {"2", -1}, {"running", 1}, {"Unavailable", 0}, {"", -1}, {"yess", -1}};
  for (const auto& c : cases) EXPECT_EQ(str_to_bool(c.text), c.want) << c.text;
  stderr_capture cap;
  EXPECT_EQ(str_to_bool("0123456789abcdefg"), -1);  // too long for the copy
}

TEST(StrKv, TokensAndFieldsAgainstPython) {
  const char* texts[] = {"a  b,c", ",,x,,y", "", "one", " lead trail ", "a,b,,"};
  std::string ours, code = "import re\n";
  for (const char* t : texts) {
    for (int n = 0; n < 4; ++n) {
      // Tokens skip empty pieces, like the Python list filtered with "if x", while fields keep
      // them, like a plain re.split. Indexes past the end give nullptr, which prints as None.
      char* tok = str_tok_nth_dup(t, " ,", n);
      ours += tok ? std::string("<") + tok + ">" : "None";
      os_free(tok);
      char f[16];
      const char* fld = str_get_field_buf(t, " ,", n, f, sizeof f);
      ours += fld ? std::string(" <") + fld + ">\n" : " None\n";
      code += "t = [x for x in re.split('[ ,]', '" + std::string(t) + "') if x]\n" +
              "f = re.split('[ ,]', '" + t + "')\n" + "print(('<' + t[" + std::to_string(n) +
              "] + '>') if len(t) > " + std::to_string(n) + " else 'None', ('<' + f[" + std::to_string(n) +
              "] + '>') if len(f) > " + std::to_string(n) + " else 'None')\n";
    }
  }
  EXPECT_EQ(ours, run_python(code));
  char k[8], v[8];
  // The key ends at the first separator and the value at the next one, so "va=l" yields "va".
  EXPECT_EQ(str_get_key_and_val("key=va=l", "=", k, sizeof k, v, sizeof v), 0);
  EXPECT_STREQ(k, "key");
  EXPECT_STREQ(v, "va");
  EXPECT_EQ(str_get_key_and_val("novalue", "=", k, sizeof k, v, sizeof v), -1);
  char small[3];
  // The field "abc" needs 4 bytes and small has 3.
  EXPECT_EQ(str_get_field_buf("abc", ",", 0, small, sizeof small), nullptr);
}

TEST(StrKv, ListsAndLines) {
  // Items are trimmed and then compared whole, so "b" does not match "bb"; the call returns 0 when
  // found and -1 otherwise.
  EXPECT_EQ(str_sep_list_find_trim(" a , bb ,, c", ",", "bb"), 0);
  EXPECT_EQ(str_sep_list_find_trim(" a , bb ,, c", ",", "b"), -1);
  // An empty list finds nothing, not even an empty name.
  EXPECT_EQ(str_sep_list_find_trim("", ",", ""), -1);
  const char* lines = "name: disk0  size 100\nname: disk1  size 200\nother line\n";
  // Columns count from 0 and runs of blanks act as one separator, so in "name: disk1  size 200"
  // column 1 holds the key and column 3 holds "200".
  char* s = str_lines_get_col_by_key(lines, " ", "disk1", 1, 3);
  EXPECT_STREQ(s, "200");
  os_free(s);
  EXPECT_EQ(str_lines_get_col_by_key(lines, " ", "disk9", 1, 3), nullptr);
  s = str_lines_get_col(lines, "other", " ", 1);
  EXPECT_STREQ(s, "line");
  os_free(s);
  // A column past the end of the line gives nullptr.
  EXPECT_EQ(str_lines_get_col(lines, "other", " ", 5), nullptr);
}

TEST(StrKv, KeyValueLookups) {
  char out[32];
  // Blanks around keys and values are trimmed.
  EXPECT_EQ(str_get_kv_val(" a = 1 ; b=2", ";", "b", out, sizeof out), 0);
  EXPECT_STREQ(out, "2");
  // An entry without '=' fails the whole lookup even though "b" comes after it.
  EXPECT_EQ(str_get_kv_val("a=1;junk;b=2", ";", "b", out, sizeof out), -1);
  EXPECT_EQ(str_get_kv_val("a=1;b=2", ";", "c", out, sizeof out), -1);
  // This lookup goes from value to key, and here the junk entry does not stop it.
  EXPECT_EQ(str_get_sep_kv_key("x:1,junk,y:2", ",", ':', "2", out, sizeof out), 0);
  EXPECT_STREQ(out, "y");
  // Each line is one entry, CRLF ends it, and inner blanks of the value are kept.
  EXPECT_EQ(str_get_line_kv_val("a=1\r\nb = two words\r\n", "b", out, sizeof out), 0);
  EXPECT_STREQ(out, "two words");
  EXPECT_EQ(str_get_kv_val_unquote("k=[v]", ";", '=', "k", out, sizeof out), 0);
  EXPECT_STREQ(out, "v");
  // Surrounding quotes are removed from the value.
  EXPECT_EQ(str_get_line_kv_val_unquote("a='x y'\nb=\"z\"\n", "b", out, sizeof out), 0);
  EXPECT_STREQ(out, "z");
  // The value is what lies inside its outermost bracket pair, nested brackets kept; the 'x' and
  // 'y' outside are dropped.
  EXPECT_EQ(str_get_kv_bracket_val("id=1\nlist=x[a [b] c]y\n", "list", out, sizeof out), 0);
  EXPECT_STREQ(out, "a [b] c");
  EXPECT_EQ(str_get_kv_bracket_val("list=no brackets\n", "list", out, sizeof out), -1);
  char tiny[3];
  // "abc" needs 4 bytes and tiny has 3.
  EXPECT_EQ(str_get_kv_bracket_val("list=[abc]\n", "list", tiny, sizeof tiny), -1);
}

// Values are drawn from characters with meaning in a query. Each added pair must read back through
// str_get_query_val, and parse_qsl on the final query must recover every pair in order. Both the
// query and the values go to Python as hex so quotes cannot break its literals.
TEST(StrKv, QueryRoundTripThroughPython) {
  std::mt19937 rng(1301);
  const std::string alphabet = "ab &=%+?#/;\"'";
  char query[4096] = "";
  std::string py = "import urllib.parse\nq = urllib.parse.parse_qsl(bytes.fromhex('";
  std::string want;
  for (int i = 0; i < 20; ++i) {
    // Value lengths run from 1 to 8, well within back.
    std::string v(1 + rng() % 8, ' ');
    for (auto& c : v) c = alphabet[rng() % alphabet.size()];
    const std::string k = std::string("k") + std::to_string(i);
    ASSERT_EQ(str_add_query_kv(query, sizeof query, k.c_str(), v.c_str()), 0);
    char back[64];
    ASSERT_EQ(str_get_query_val(query, k.c_str(), back, sizeof back), 0);
    EXPECT_EQ(back, v);  // escaped blanks survive the lookup's trimming
    want += k + "=" + hex(v) + "\n";
  }
  py +=
      hex(query) + "').decode(), keep_blank_values=True)\nfor k, v in q: print(k + '=' + v.encode().hex())\n";
  EXPECT_EQ(run_python(py), want);
}

TEST(StrKv, SetKv) {
  struct {
    const char* list;
    const char* sep;
    int mode;
    const char* key;
    const char* value;
    int rc;
    const char* want;
  } cases[] = {
      {"a=1&b=2", "&", 1, "b", "3", 0, "a=1&b=3"},
      {"a=1&b=2", "&", 4, "b", "3", 0, "a=1"},
      {"a=1&b=2", "&", 2, "c", "3", 0, "a=1&b=2&c=3"},
      {"a=1&b=2", "&", 2, "b", "3", 0, "a=1&b=2"},
      {"a=1&b=2", "&", 3, "c", "3", 0, "a=1&b=2"},
      {"a=1&&b=2&", "&", 3, "a", "9", 0, "a=9&b=2"},
      {"", "&", 1, "a", "1", 0, "a=1"},
      {"ab=1", "&", 1, "a", "2", 0, "ab=1&a=2"},
      {"a=1", "&", 1, "b", "x&admin=1", 0, "a=1&b=x%26admin%3D1"},
      {"a=1", "&", 1, "b&c", "1", -1, "a=1"},
      {"a=1", "&", 1, "b=c", "1", -1, "a=1"},
      {"a=1;b=2", ";", 1, "b", "x;c=3", -1, "a=1;b=2"},
      {"a=1;b=2", ";", 1, "b", "x y", 0, "a=1;b=x y"},
  };
  // Mode 1 replaces or appends, 2 only adds a new key, 3 only replaces an existing one and also
  // drops empty entries, and 4 deletes. Keys match whole, so "ab" is not "a". With '&', a value
  // holding '&' or '=' is percent-encoded. A key holding the separator or '=', or a ';' value
  // under a ';' separator, returns -1 and leaves the list as it was.
  for (const auto& c : cases) {
    char list[64];
    strcpy(list, c.list);
    EXPECT_EQ(str_set_kv(list, sizeof list, c.sep, c.mode, c.key, c.value), c.rc) << c.list << " " << c.key;
    EXPECT_STREQ(list, c.want) << c.list << " " << c.key;
  }
  char small[8] = "a=1";
  stderr_capture cap;
  // "a=1&b=long value" needs more than the 8 bytes of small.
  EXPECT_EQ(str_set_kv(small, sizeof small, "&", 1, "b", "long value"), -1);
  EXPECT_STREQ(small, "a=1");  // a result that does not fit leaves the list alone
}

TEST(StrKv, Versions) {
  struct {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"1.7.7.0", 0x0001000700070000ull},
      {"0.9", 0},
      {"1.2.3.4.5", 0},
      {"2", 0x0002000000000000ull},
      {"1.0.-1", 0},
      {"-1.2", 0},
      {"", 0},
      {"1.65536", 0x0001000000000000ull},
  };
  stderr_capture cap;
  for (const auto& c : cases) EXPECT_EQ(str_ver_to_u64(c.text), c.want) << c.text;
  // Parts compare as numbers, so 10 is above 9.
  EXPECT_EQ(str_ver_cmp("1.10", "1.9"), 1);
  // Missing parts count as zero.
  EXPECT_EQ(str_ver_cmp("1.9", "1.9.0"), 0);
  EXPECT_EQ(str_ver_cmp("1.0.-1", "1.0"), -1);  // invalid sorts below every valid version
}

TEST(StrKv, VersionOrderAgainstPython) {
  std::mt19937 rng(1302);
  // The first part is 1 to 3, never the 0 that makes a version invalid, followed by 0 to 3 more
  // parts each below 12, so no version has more than four parts.
  auto make = [&] {
    std::string v = std::to_string(1 + rng() % 3);
    for (int n = rng() % 4; n > 0; --n) v += std::string(".") + std::to_string(rng() % 12);
    return v;
  };
  // t() pads each version to four integers, and (a > b) - (a < b) yields the same -1, 0 or 1 as
  // str_ver_cmp.
  std::string ours, code =
                        "def t(v):\n"
                        "  p = [int(x) for x in v.split('.')]\n"
                        "  return p + [0] * (4 - len(p))\n";
  for (int i = 0; i < 200; ++i) {
    const std::string a = make(), b = make();
    ours += std::to_string(str_ver_cmp(a.c_str(), b.c_str())) + "\n";
    code += "a, b = t('" + a + "'), t('" + b + "')\nprint((a > b) - (a < b))\n";
  }
  EXPECT_EQ(ours, run_python(code));
}

}  // namespace

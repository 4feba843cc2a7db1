#include "libpal/string/str_tool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

std::vector<std::vector<std::string>> python_rows(const std::string& code) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(run_python(code));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w[0] == 'x' ? unhex(w.substr(1)) : w);
    rows.push_back(row);
  }
  return rows;
}

// Applies an in-place function to a copy of `in`.
template <typename F>
std::string inplace(const std::string& in, F f) {
  std::vector<char> buf(in.begin(), in.end());
  buf.push_back(0);
  f(buf.data());
  return buf.data();
}

std::string or_null(const char* p) { return p ? std::string(p) : "<null>"; }

// Random texts of blanks, quotes, slashes, letters and a UTF-8 no-break space,
// with what python's bytes methods make of them.
const char* kPyRandomTexts = R"PY(
import random, re
random.seed(1138)
parts = [b' ', b'\t', b'\n', b'\r', b'\x0b', b'\x0c', b'a', b'A', b'b', b'"', b"'", b'/', b'\xc2\xa0', b'x', b'ab']
def h(b): return 'x' + b.hex()
for _ in range(400):
    t = b''.join(random.choice(parts) for _ in range(random.randrange(0, 12)))
    sub = b''.join(random.choice([b'a', b'b', b'/', b'A']) for _ in range(random.randrange(1, 3)))
    i = t.rfind(b'a')
    rdel = t if i < 0 else t[:i] + t[i+1:]
    ifind = t.lower().find(sub.lower())
    print(h(t), h(sub), h(t.strip()), h(t.strip(b'"\'')), h(t.strip(b'/')), h(t.rstrip(b' \t\x0b\x0c')),
          h(t.rstrip(b'a')), h(t.translate(None, b' a')), h(re.sub(b'/+', b'/', t)), h(t[::-1]),
          h(t.lower()), h(t.upper()), h(rdel), h(t.replace(sub, b'', 1)),
          t.find(sub), t.rfind(sub), ifind, t.count(b'a'), int(t.startswith(sub)), int(t.endswith(sub)),
          int(t.lower().endswith(sub.lower()) and b' ' not in t[len(t)-len(sub):]),
          'p' + ','.join(p.hex() for p in t.split(sub)))
)PY";

TEST(StrTool, AgreesWithPythonBytesMethods) {
  const auto rows = python_rows(kPyRandomTexts);
  ASSERT_EQ(rows.size(), 400u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 22u);
    const std::string& t = r[0];
    const std::string& sub = r[1];
    SCOPED_TRACE("text [" + t + "] sub [" + sub + "]");
    EXPECT_EQ(inplace(t, str_trim), r[2]);
    EXPECT_EQ(inplace(t, str_trim_quotes), r[3]);
    EXPECT_EQ(inplace(t, [](char* s) { str_trim_chr(s, '/'); }), r[4]);
    EXPECT_EQ(inplace(t, str_rtrim_blank), r[5]);
    EXPECT_EQ(inplace(t, [](char* s) { str_rtrim_chr(s, 'a'); }), r[6]);
    EXPECT_EQ(inplace(t, [](char* s) { str_del_chrs(s, " a"); }), r[7]);
    EXPECT_EQ(inplace(t, [](char* s) { str_del_chrs2(s, " a"); }), r[7]);
    EXPECT_EQ(inplace(t, [](char* s) { str_squeeze_chr(s, '/'); }), r[8]);
    EXPECT_EQ(inplace(t, str_reverse), r[9]);
    EXPECT_EQ(inplace(t, str_tolower), r[10]);
    EXPECT_EQ(inplace(t, str_toupper), r[11]);
    EXPECT_EQ(inplace(t, [](char* s) { str_rdelchar(s, 'a'); }), r[12]);
    EXPECT_EQ(inplace(t, [&](char* s) { str_del_first_str(s, sub.c_str()); }), r[13]);

    const char* ts = t.c_str();
    auto pos = [&](const char* p) { return p ? std::to_string(p - ts) : "-1"; };
    EXPECT_EQ(pos(strstr(ts, sub.c_str())), r[14]);
    EXPECT_EQ(pos(str_rstr(ts, sub.c_str())), r[15]);
    EXPECT_EQ(pos(str_istr(ts, sub.c_str())), r[16]);
    EXPECT_EQ(std::to_string(str_chr_count(ts, 'a')), r[17]);
    EXPECT_EQ(std::to_string(str_begins_with(ts, sub.c_str())), r[18]);
    EXPECT_EQ(std::to_string(str_ends_with(ts, sub.c_str())), r[19]);
    EXPECT_EQ(std::to_string(str_iends_with(ts, sub.c_str())), r[20]);

    std::string pieces = "p";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    char* cur = buf.data();
    for (int i = 0; i < 100 && cur; ++i) {
      char* tok = str_sep_str(&cur, sub.c_str());
      std::ostringstream hx;
      for (unsigned char ch : std::string(tok)) hx << std::hex << (ch < 16 ? "0" : "") << int(ch);
      pieces += std::string(i ? "," : "") + hx.str();
    }
    EXPECT_EQ(pieces, r[21]);
  }
}

TEST(StrTool, TrimEdgeCases) {
  EXPECT_EQ(inplace(" \t x \r\n", str_trim), "x");
  EXPECT_EQ(inplace(" y\xc2\xa0", str_trim), "y\xc2\xa0");  // UTF-8 no-break space stays
  EXPECT_EQ(inplace("\"'q'\"", str_trim_quotes), "q");
  EXPECT_EQ(inplace("a \t\r\n \v", str_rtrim_blank), "a \t\r\n");
  EXPECT_EQ(inplace("ab\xe9  ", [](char* s) { str_rtrim_set(s, " \xe9"); }), "ab\xe9");
  EXPECT_EQ(str_trim(nullptr), nullptr);
}

TEST(StrTool, CuttingEdgeCases) {
  EXPECT_EQ(inplace("a//b///c", [](char* s) { str_squeeze_chr(s, '/'); }), "a/b/c");
  EXPECT_EQ(inplace("'x'", [](char* s) { str_strip_pair(s, '\'', '\''); }), "x");
  EXPECT_EQ(inplace("'", [](char* s) { str_strip_pair(s, '\'', '\''); }), "'");
  EXPECT_EQ(inplace("''", [](char* s) { str_strip_pair(s, '\'', '\''); }), "");
  EXPECT_EQ(inplace("(x]", [](char* s) { str_strip_pair(s, '(', ')'); }), "(x]");
  EXPECT_EQ(inplace("ab", str_strip_ends), "");
  EXPECT_EQ(inplace("abc", str_strip_ends), "b");
  EXPECT_EQ(inplace("disk.vmdk", [](char* s) { str_del_suffix(s, ".vmdk"); }), "disk");
  EXPECT_EQ(inplace("disk.vmdk", [](char* s) { str_del_suffix(s, ".VMDK"); }), "disk.vmdk");
  EXPECT_EQ(inplace("abcdef", [](char* s) { str_del_range(s, 1, 2); }), "adef");
  EXPECT_EQ(inplace("abcdef", [](char* s) { str_del_range(s, 4, 99); }), "abcd");
  EXPECT_EQ(inplace("abcdef", [](char* s) { str_del_range(s, 6, 1); }), "abcdef");
  EXPECT_EQ(inplace("a-b-c", [](char* s) { str_del_chr(s, '-'); }), "abc");

  char out[5];
  EXPECT_STREQ(str_del_range_copy(out, sizeof out, "abcdef", 1, 2), "adef");
  EXPECT_STREQ(str_del_range_copy(out, sizeof out, "abcdefgh", 0, 1), "bcde");  // cut to fit
  EXPECT_STREQ(str_del_range_copy(out, sizeof out, "abc", 7, 1), "abc");

  char t[] = "a.b.c";
  EXPECT_EQ(str_del_first_str(t, ".b"), 1);
  EXPECT_STREQ(t, "a.c");
  EXPECT_EQ(str_del_first_str(t, "zz"), 0);

  char w[] = "secret";
  EXPECT_EQ(str_wipe(w), w);
  EXPECT_EQ(memcmp(w, "\0\0\0\0\0\0\0", 7), 0);
}

TEST(StrToolDeath, NullArgumentsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(str_rdelchar(nullptr, 'a'), "expr\\[str!=NULL\\]: assert failed");
  EXPECT_DEATH(str_istr(nullptr, "a"), "expr\\[pstr!=NULL\\]: assert failed");
  EXPECT_DEATH(str_istr("a", nullptr), "expr\\[psubstr!=NULL\\]: assert failed");
  EXPECT_DEATH(str_rstr(nullptr, "a"), "expr\\[pstr!=NULL\\]: assert failed");
  EXPECT_DEATH(str_rstr("a", nullptr), "expr\\[psubstr!=NULL\\]: assert failed");
  char buf[4];
  EXPECT_DEATH(str_get_head("a", buf, 0), "expr\\[blen>0\\]: assert failed");
}

TEST(StrTool, AddCharNotExistTail) {
  struct Case {
    const char* text;
    size_t size;
    int c;
    int ret;
    const char* out;
  } cases[] = {
      {"ab", 3, '\n', 0, "a\n"},   // fills its buffer: last character replaced
      {"ab", 4, '\n', 0, "ab\n"},  // room: appended
      {"ab\n", 4, '\n', 0, "ab\n"}, {"", 2, '\n', 0, "\n"}, {"", 8, '/', 0, "/"},
  };
  for (const auto& c : cases) {
    char buf[16] = {};
    strcpy(buf, c.text);
    EXPECT_EQ(str_add_chr_not_exist_tail(buf, c.size, c.c), c.ret) << c.text << " " << c.size;
    EXPECT_STREQ(buf, c.out) << c.text << " " << c.size;
  }
  for (size_t size : {0, 1}) {
    char buf[4] = {};
    stderr_capture cap;
    EXPECT_EQ(str_add_chr_not_exist_tail(buf, size, '\n'), -1);
    EXPECT_NE(cap.text().find("expr[len+1 <= slen || slen >= 2]: chk_assert failed"), std::string::npos);
    EXPECT_EQ(buf[0], 0);
  }
  char full[3] = {'a', 'b', 'c'};  // no terminator inside the buffer
  stderr_capture cap;
  EXPECT_EQ(str_add_chr_not_exist_tail(full, sizeof full, '\n'), -1);
  EXPECT_EQ(memcmp(full, "abc", 3), 0);
}

TEST(StrTool, AddHead) {
  char buf[8] = "def";
  EXPECT_EQ(str_add_head(buf, sizeof buf, "abc"), 0);
  EXPECT_STREQ(buf, "abcdef");
  stderr_capture cap;
  EXPECT_NE(str_add_head(buf, sizeof buf, "xyz"), 0);  // 9 bytes needed
  EXPECT_STREQ(buf, "");
}

TEST(StrTool, Tests) {
  EXPECT_EQ(str_ibegins_with("ABC x", "abc"), 1);
  EXPECT_EQ(str_ibegins_with("ab cd", "ab c"), 0);
  EXPECT_EQ(str_ibegins_with("ab", "abc"), 0);
  EXPECT_EQ(str_ibegins_with("\xc3\x89t\xc3\xa9", "\xc3\xa9"), 0);  // no folding beyond ASCII
  EXPECT_EQ(str_iends_with("a.VMDK", ".vmdk"), 1);
  EXPECT_EQ(str_iends_with("a b", " b"), 0);
  EXPECT_EQ(str_begins_with("abc", ""), 1);
  EXPECT_EQ(str_begins_with(nullptr, "a"), 0);
  EXPECT_EQ(str_is_enclosed("[x]", '[', ']'), 1);
  EXPECT_EQ(str_is_enclosed("[", '[', '['), 0);
  EXPECT_EQ(str_is_all_chr("---", '-'), 1);
  EXPECT_EQ(str_is_all_chr("-+-", '-'), 0);
  EXPECT_EQ(str_is_all_chr("", '-'), 0);
}

TEST(StrTool, Searching) {
  const char* t = "a_b b";
  EXPECT_EQ(str_find_word(t, "b"), t + 4);
  const char* x = "xb b";
  EXPECT_EQ(str_find_word(x, "b"), x + 3);
  EXPECT_EQ(or_null(str_find_word("foo.bar", "bar")), "bar");
  EXPECT_EQ(str_find_word("foobar bar2", "bar"), nullptr);
  EXPECT_EQ(str_find_word("abc", ""), nullptr);
  const char* u = "Key=1 KEY";
  EXPECT_EQ(str_ifind_word(u, "key"), u);
  EXPECT_EQ(str_find_word(u, "KEY"), u + 6);

  const char* next = nullptr;
  const char* v = "xab ab";
  EXPECT_EQ(str_find_word_imp(v, "ab", &next, 0), nullptr);  // first occurrence is not whole
  EXPECT_EQ(next, v + 2);
  EXPECT_EQ(str_find_word_imp(v, "zz", &next, 0), nullptr);
  EXPECT_EQ(next, nullptr);

  const char* s = "a;b/c";
  EXPECT_EQ(str_has_any_chr(s, "/;"), s + 3);
  EXPECT_EQ(str_has_any_chr(s, "xy"), nullptr);
  EXPECT_EQ(str_find_last_any_chr(s, ";a"), s + 1);
  EXPECT_EQ(str_find_last_any_chr(s, "xy"), nullptr);
  const char* abc = "a,b,c";
  EXPECT_EQ(str_chr_nth(abc, ',', 2), abc + 3);
  EXPECT_EQ(str_chr_nth("a,b,c", ',', 3), nullptr);
  EXPECT_EQ(str_chr_nth("a,b,c", ',', 0), nullptr);
  EXPECT_EQ(str_count_chrs("a,b;c", ",;"), 2);

  EXPECT_EQ(str_sep_list_find("bb", "a|bb|ccc", '|'), 0);
  EXPECT_EQ(str_sep_list_find("b", "a|bb|ccc", '|'), -1);
  EXPECT_EQ(str_sep_list_find("ccc", "a|bb|ccc", '|'), 0);
  EXPECT_EQ(str_sep_list_find("", "a||c", '|'), 0);
  EXPECT_EQ(str_zz_find("a\0bb\0c\0", "c"), 2);
  EXPECT_EQ(str_zz_find("a\0bb\0c\0", "b"), -1);
  EXPECT_EQ(str_zz_find("\0", "a"), -1);

  char buf[] = "a::b";
  char* cur = buf;
  EXPECT_EQ(str_sep_str(&cur, ""), nullptr);
  EXPECT_EQ(str_sep_str(&cur, nullptr), nullptr);
  EXPECT_EQ(cur, buf);

  const char* bom = "\xEF\xBB\xBFx=1";
  EXPECT_EQ(str_skip_utf8_bom(bom), bom + 3);
  EXPECT_EQ(str_skip_utf8_bom("\xEF\xBB"), std::string("\xEF\xBB"));
  const char* nb = "word\tnext";
  EXPECT_EQ(str_skip_nonblank(nb), nb + 4);
  EXPECT_EQ(*str_skip_nonblank("word"), 0);
}

TEST(StrTool, Ctok) {
  const char* t = "abc,def";
  char out[4];
  EXPECT_EQ(str_ctok(t, ",", out, sizeof out), t + 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(*str_ctok("abc", ",", out, sizeof out), 0);
  stderr_capture cap;
  EXPECT_EQ(str_ctok(t, ",", out, 3), nullptr);
  EXPECT_NE(cap.text().find("need_len=4 req_len=3 head=[abc,def]"), std::string::npos);
  EXPECT_STREQ(out, "");
}

TEST(StrTool, Copies) {
  char out[4];
  EXPECT_STREQ(str_copy_from_mem(out, sizeof out, "ab\0z", 3), "ab");
  EXPECT_STREQ(str_copy_from_mem(out, sizeof out, "xyz", 3), "xyz");
  {
    stderr_capture cap;
    EXPECT_STREQ(str_copy_from_mem(out, sizeof out, "wxyz", 4), "wxy");
    EXPECT_NE(cap.text().find("len >= bsize len=4 bsize=4"), std::string::npos);
  }
  char head[8];
  EXPECT_STREQ(str_get_head("a\r\nbcdefghij", head, sizeof head), "abcdefg");

  struct Dup {
    char* p;
    const char* want;
  } dups[] = {
      {str_concat_dup("ab", "cd"), "abcd"},
      {str_concat_dup("ab", nullptr), "ab"},
      {str_add_chr_dup("ab", '/'), "ab/"},
      {str_lf_to_crlf_dup("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd"},
      {str_lf_to_crlf_dup("\r\r\n\n"), "\r\n\r\n\r\n"},
  };
  for (auto& d : dups) {
    EXPECT_STREQ(d.p, d.want);
    os_free(d.p);
  }
  EXPECT_EQ(str_concat_dup(nullptr, "x"), nullptr);
  EXPECT_EQ(str_add_chr_dup("ab", 0), nullptr);
  EXPECT_EQ(str_add_chr_dup(nullptr, 'x'), nullptr);
}

TEST(StrTool, Rejoin) {
  struct Case {
    const char* in;
    const char* seps;
    const char* out;
  } cases[] = {
      {"a  b   c", " ", "a b c"}, {" ,a,, b ,", ", ", "a, b"},
      {"a,b", ", ", "a, "},  // never longer than before
      {"abc", ",", "abc"},        {",,,", ",", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inplace(c.in, [&](char* s) { str_rejoin(s, c.seps); }), c.out) << c.in;
}

TEST(StrTool, CmpShowDbg) {
  stderr_capture cap;
  EXPECT_EQ(str_cmp_show_dbg("abcd", "abXdY"), 0);
  const std::string log = cap.text();
  EXPECT_NE(log.find("off=2 c=X"), std::string::npos);
  EXPECT_EQ(log.find("off=0"), std::string::npos);
  EXPECT_EQ(log.find("off=4"), std::string::npos);
}

}  // namespace

/*
 * Tests the URI, C, tab, JSON and CSV escaping functions and their decoders, mostly against
 * python's urllib.parse, codecs.escape_decode, json and csv modules. Texts go to python as hex
 * byte literals through py_list, one python run per test, and the output lines are read back in
 * the order the texts were sent. random_texts gives six fixed samples and then seeded random
 * texts. uri_escape uses the sizing call and then the filling call of str_escape_uri_imp.
 */
#include "libpal/string/str_escape.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

// Random texts without NUL, mixing printable, control and high bytes.
std::vector<std::string> random_texts(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> v = {"a b&c=d/\xC3\xA9", "plain",    "100%",
                                "?x=1#f",           "+;'\"<>~", "\x01\x1f\x7f\xff"};
  while (static_cast<int>(v.size()) < count) {
    std::string s;
    for (int n = static_cast<int>(rng() % 16); n > 0; --n) {
      const unsigned r = rng() % 10;
      // 6 draws in 10 give a printable byte (32 to 126), 2 give a control byte (1 to 31) and 2
      // give 127 to 255. Zero never occurs, so c_str() holds the whole text.
      s += static_cast<char>(r < 6 ? 32 + rng() % 95 : (r < 8 ? 1 + rng() % 31 : 127 + rng() % 129));
    }
    v.push_back(s);
  }
  return v;
}

std::string py_list(const std::vector<std::string>& texts) {
  std::string l = "[";
  // Hex needs no quoting inside the python source, whatever bytes the text holds.
  for (const auto& t : texts) l += "bytes.fromhex('" + hex(t) + "'),";
  return l + "]";
}

std::string uri_escape(const std::string& s, int row) {
  // With a null destination the call returns the size including the NUL; pop_back then drops the
  // NUL the second call writes.
  std::string out(str_escape_uri_imp(nullptr, s.data(), s.size(), row), '\0');
  str_escape_uri_imp(out.data(), s.data(), s.size(), row);
  out.pop_back();
  return out;
}

TEST(StrEscapeUri, RowsAgreeWithUrllibQuote) {
  const auto texts = random_texts(300, 1);
  // The rows match quote() with these safe sets: ARGS keeps printable ASCII except #%&+;=?, PATH
  // except #%?, QUOTE except "#%'. STRICT matches safe='', which in python still keeps letters,
  // digits and _.-~.
  std::istringstream want(run_python(R"(
from urllib.parse import quote
args_safe = ''.join(chr(c) for c in range(33, 127) if chr(c) not in '#%&+;=?')
path_safe = ''.join(chr(c) for c in range(33, 127) if chr(c) not in '#%?')
quote_safe = ''.join(chr(c) for c in range(33, 127) if chr(c) not in '"#%\'')
for t in )" + py_list(texts) + R"(:
    print('x' + quote(t, safe=args_safe), 'x' + quote(t, safe=''), 'x' + quote(t, safe=path_safe),
          'x' + quote(t, safe=quote_safe))
)"));
  for (const auto& t : texts) {
    std::string args, strict, path, quoted;
    // The 'x' prefixes keep an empty result as a word for >>.
    ASSERT_TRUE(want >> args >> strict >> path >> quoted);
    EXPECT_EQ(std::string("x") + uri_escape(t, STR_URI_ROW_ARGS), args) << hex(t);
    EXPECT_EQ(std::string("x") + uri_escape(t, STR_URI_ROW_STRICT), strict) << hex(t);
    EXPECT_EQ(std::string("x") + uri_escape(t, STR_URI_ROW_PATH), path) << hex(t);
    EXPECT_EQ(std::string("x") + uri_escape(t, STR_URI_ROW_QUOTE), quoted) << hex(t);

    // Decoding what was encoded gives the text back.
    char* enc = str_escape_url_args_dup(t.c_str());
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(std::string("x") + std::string(enc), args);
    std::string dec(strlen(enc) + 1, '\0');
    // strlen(enc) + 1 is enough, because decoding never makes the text longer.
    ASSERT_EQ(str_unescape_url_args(enc, dec.data(), dec.size()), 0);
    EXPECT_EQ(std::string(dec.c_str()), t);
    os_free(enc);
  }
}

TEST(StrEscapeUri, DecodingAgreesWithUnquoteOnWellFormedText) {
  const std::vector<std::string> texts = {"a%20b%2fc",  "%41%42%43", "%e2%82%AC",
                                          "no escapes", "%3D%26",    "x%7Ey"};
  std::istringstream want(run_python("from urllib.parse import unquote_to_bytes\nfor t in [" + [&] {
    std::string l;
    for (const auto& t : texts) l += "'" + t + "',";
    return l;
  }() + "]:\n    print(unquote_to_bytes(t).hex())\n"));
  for (const auto& t : texts) {
    std::string h;
    ASSERT_TRUE(want >> h);
    char out[64];
    // Hex digits of either case decode, as the %e2%82%AC and %2f samples check.
    ASSERT_EQ(str_unescape_url_args(t.c_str(), out, sizeof out), 0);
    EXPECT_EQ(hex(out), h) << t;
  }
}

TEST(StrEscapeUri, DecodingModes) {
  const struct {
    const char* text;
    int mode;
    const char* want;
  } rows[] = {
      {"a%20b%2fc%zz", STR_UNESC_ARGS, "a b/czz"},
      {"50%4", STR_UNESC_ARGS, "50"},
      {"50%", STR_UNESC_ARGS, "50"},
      {"a%4zb", STR_UNESC_ARGS, "ab"},
      {"x?y%3Fz", STR_UNESC_ARGS, "x?y?z"},
      {"/p%20q?x=1", STR_UNESC_URI, "/p q?"},
      {"/p%3Fq", STR_UNESC_URI, "/p?"},
      {"/p%20q%41%7e%7f?x", STR_UNESC_REESCAPE, "/p%20qA~%7f?"},
      {"/a%3fb", STR_UNESC_REESCAPE, "/a?"},
      {"%25%26", STR_UNESC_REESCAPE, "%25&"},
  };
  for (const auto& r : rows) {
    char out[64];
    // The 'Z' fill shows a missing terminator as extra characters.
    memset(out, 'Z', sizeof out);
    // This call takes no output size; 64 bytes cover every row.
    str_unescape_uri_imp(r.text, out, r.mode);
    EXPECT_STREQ(out, r.want) << r.text;
  }
  char out[16];
  EXPECT_EQ(str_unescape_uri("/p%20q?x=1", out, sizeof out), 0);
  EXPECT_STREQ(out, "/p q?");

  char small[4];
  stderr_capture cap;
  // "a b" escapes to 5 characters plus a NUL, so 4 bytes fail and the output is left empty.
  EXPECT_EQ(str_escape_url_args("a b", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  // "abcd" and its NUL need 5 bytes; the logged check is len<=bsize.
  EXPECT_EQ(str_unescape_url_args("abcd", small, sizeof small), -1);
  EXPECT_NE(cap.text().find("len<=bsize"), std::string::npos);
}

// Decoding C escapes: python's escape_decode is the reference on the syntax
// both share (\x with two digits).
TEST(StrEscapeUri, ArgumentFaults) {
  // A null result means the argument is well formed; otherwise the result is the reason text.
  // "ok%2000%00" passes the %20 but fails on the final %00.
  for (const char* good : {"", "abc", "a%20b", "%C3%BC%2f", "100%25"}) EXPECT_EQ(str_url_arg_fault(good), nullptr) << good;
  const std::string pct = "holds a '%' that does not start two hexadecimal digits";
  for (const char* bad : {"a%", "a%2", "a%zzb", "%%", "a%%20", "%g0", "%0"}) {
    const char* why = str_url_arg_fault(bad);
    EXPECT_EQ(why ? why : "", pct) << bad;
  }
  for (const char* nul : {"%00", "a%00b", "ok%2000%00"}) {
    const char* why = str_url_arg_fault(nul);
    EXPECT_EQ(why ? std::string(why) : "", "holds %00") << nul;
  }
}

TEST(StrEscape, UnescapeAgreesWithPythonEscapeDecode) {
  // The tokens cover named escapes, 1- to 3-digit octal, two-digit \x and raw UTF-8 bytes. 200
  // texts are built from up to 9 tokens each, with seed 5.
  const std::vector<std::string> tokens = {
      "g",   "z",   " ",   "_",     "!",   "\\n", "\\t",   "\\r",   "\\\\", "\\\"",  "\\'",     "\\a",
      "\\b", "\\f", "\\v", "\\101", "\\7", "\\0", "\\x41", "\\xfF", "\\12", "\\377", "\xC3\xA9"};
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string t;
    for (int n = static_cast<int>(rng() % 10); n > 0; --n) t += tokens[rng() % tokens.size()];
    texts.push_back(t);
  }
  std::istringstream want(run_python("import codecs\nfor t in " + py_list(texts) +
                                     ":\n    print('x' + codecs.escape_decode(t)[0].hex())\n"));
  for (const auto& t : texts) {
    std::string h;
    ASSERT_TRUE(want >> h);
    h.erase(0, 1);
    char out[256];
    int len = 0;
    str_unescape_cstr_buf(t.c_str(), out, sizeof out, &len);
    // len counts the terminator: 3 decoded bytes give 4.
    ASSERT_EQ(len, static_cast<int>(h.size() / 2 + 1)) << t;
    EXPECT_EQ(hex(std::string(out, static_cast<size_t>(len - 1))), h) << t;

    char* d = str_unescape_cstr_dup(t.c_str(), &len);
    if (h.empty()) {
      // dup returns null when the decoded text is empty.
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(hex(std::string(d, static_cast<size_t>(len - 1))), h);
    }
    os_free(d);
    std::string in = t;
    // Decoding in place works because the result is never longer than the input.
    str_unescape_cstr_inplace(in.data(), &len);
    EXPECT_EQ(hex(std::string(in.data(), static_cast<size_t>(len - 1))), h);
  }
}

TEST(StrEscape, UnescapeEdges) {
  const struct {
    const char* text;
    std::string want;
    const char* log;
  } rows[] = {
      {"\\e\\?", "\x1b?", nullptr},
      {"\\u263a", "\x3a", nullptr},  // low byte of the value
      {"\\U0001F600", std::string("\x00", 1), nullptr},
      {"\\x4142", "\x42", nullptr},
      {"\\1234", "S4", nullptr},
      {"a\\q", "aq", "unknown escape sequence: '\\q'"},
      {"a\\\x01", "a\x01", "unknown escape sequence: '\\x1'"},
      {"end\\", "end\\", nullptr},
  };
  for (const auto& r : rows) {
    stderr_capture cap;
    char out[32];
    int len = 0;
    str_unescape_cstr_buf(r.text, out, sizeof out, &len);
    EXPECT_EQ(std::string(out, static_cast<size_t>(len - 1)), r.want) << r.text;
    const std::string log = cap.text();
    if (r.log) {
      EXPECT_NE(log.find(r.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
  char out[4];
  int len = 0;
  stderr_capture cap;
  // "abcd" needs 5 bytes; with 4 the output is "" and len is 1, the NUL alone.
  EXPECT_STREQ(str_unescape_cstr_buf("abcd", out, sizeof out, &len), "");
  EXPECT_EQ(len, 1);
  EXPECT_NE(cap.text().find("blen=4 error: too small"), std::string::npos);
  // The surrounding double quotes are removed before the inside is decoded.
  char* q = str_unescape_cstr_unquote_dup("\"a\\tb\"");
  EXPECT_STREQ(q, "a\tb");
  os_free(q);
}

TEST(StrEscape, TabEscapeRoundTrips) {
  const auto texts = random_texts(200, 2);
  for (const auto& t : texts) {
    char* e = str_escape_tab_dup(t.c_str());
    ASSERT_NE(e, nullptr);
    // Every control character and backslash doubles; the rest stay.
    size_t need = 1;
    // For example "a\tb" needs 1 + 2 + 1 plus the NUL, 5 bytes in all.
    for (unsigned char c : t) need += (c < 32 || c == '\\') ? 2 : 1;
    EXPECT_EQ(str_escape_tab_imp(t.data(), t.size(), nullptr, 0), need);
    EXPECT_EQ(strlen(e) + 1, need);
    stderr_capture cap;  // bytes like \x01 decode as unknown escapes
    char back[256];
    // Decoding the tab escape with the C decoder must give the text back.
    str_unescape_cstr_buf(e, back, sizeof back, nullptr);
    EXPECT_EQ(std::string(back), t) << hex(t);
    os_free(e);
  }
  char out[32];
  EXPECT_STREQ(str_escape_tab_buf("a\tb\\c\n", out, sizeof out), "a\\tb\\\\c\\n");
  // A control byte without a short name becomes a backslash followed by the raw byte.
  EXPECT_STREQ(str_escape_tab_buf("\x01", out, sizeof out), "\\\x01");
  EXPECT_EQ(str_escape_tab_imp("\x01", 1, nullptr, 0), 3u);  // 2 bytes and the terminator
  // The length argument lets the embedded NUL through, and it comes out as \0.
  char* z = str_escape_tab_ndup("a\0b\b\f\r", 6);
  EXPECT_STREQ(z, "a\\0b\\b\\f\\r");
  os_free(z);
  EXPECT_STREQ(str_escape_tab_buf(nullptr, out, sizeof out), "");
  char small[4];
  stderr_capture cap;
  // Three tabs need 7 bytes, so 4 bytes give "".
  EXPECT_STREQ(str_escape_tab_buf("\t\t\t", small, sizeof small), "");
}

TEST(StrEscape, DoubleNulLists) {
  char out[64];
  // A length of 0 reads up to the double NUL; every NUL, both final ones included, is written as
  // \0.
  EXPECT_STREQ(str_escape_tab_zz_buf("a\0bc\0\0", 0, out, sizeof out), "a\\0bc\\0\\0");
  EXPECT_STREQ(str_escape_tab_zz_buf("\0\0", 0, out, sizeof out), "\\0\\0");
  EXPECT_STREQ(str_escape_tab_zz_buf("a\\b\0\0", 0, out, sizeof out), "a\\\\b\\0\\0");
  stderr_capture cap;
  const char unterminated[] = {'a', 0, 'b', 'c', 'd', 'e', 0, 0};
  // When no double NUL falls within the 4 bytes, only "\0\0" is written and the error names the
  // first string.
  EXPECT_STREQ(str_escape_tab_zz_buf(unterminated, 4, out, sizeof out), "\\0\\0");
  EXPECT_NE(cap.text().find("[a] error: not zz end"), std::string::npos);
}

TEST(StrEscape, JsonAgreesWithPythonJson) {
  const auto texts = random_texts(300, 3);
  std::vector<std::string> escaped;
  for (const auto& t : texts) {
    char* e = str_escape_json_dup(t.c_str());
    ASSERT_NE(e, nullptr);
    escaped.emplace_back(e);
    // The size call with a null destination reports the escaped length plus the NUL.
    EXPECT_EQ(str_escape_json_imp(t.data(), t.size(), nullptr, 0), strlen(e) + 1);
    os_free(e);
  }
  // Python decodes our text back to the same bytes, and its own encoder
  // writes the same text (its \u escapes in lower case).
  std::istringstream want(run_python(R"(
import json, re
texts = )" + py_list(texts) + R"(
escaped = )" + py_list(escaped) + R"(
for t, e in zip(texts, escaped):
    s = t.decode('latin-1')
    back = json.loads('"' + e.decode('latin-1') + '"')
    ours = json.dumps(s, ensure_ascii=False)[1:-1]
    ours = re.sub(r'\\u00([0-9a-f]{2})', lambda m: '\\u00' + m.group(1).upper(), ours)
    print(int(back == s), int(ours.encode('latin-1') == e))
)"));
  for (const auto& t : texts) {
    int back = 0, same = 0;
    ASSERT_TRUE(want >> back >> same);
    EXPECT_EQ(back, 1) << hex(t);
    EXPECT_EQ(same, 1) << hex(t);
  }
  char out[16];
  EXPECT_STREQ(str_escape_json("\x1f", out, sizeof out), "\\u001F");
  EXPECT_STREQ(str_escape_json("", out, sizeof out), "");
}

TEST(StrEscape, CsvAgreesWithPythonCsv) {
  const std::vector<std::string> texts = {"ab",           "a,b",       "a,,b", "x\"y", "a\"b,c",
                                          "back\\slash,", "\"lead,no", "é,ü",  ","};
  std::vector<std::string> fields;
  for (const auto& t : texts) {
    char* e = str_escape_csv_dup(t.c_str());
    fields.emplace_back(e);
    os_free(e);
  }
  // The reader with backslash escapes gives each field back, except a text
  // that already began with '"' (then it is not enclosed).
  std::istringstream want(run_python(R"(
import csv, io
for f in )" + py_list(fields) + R"(:
    rows = list(csv.reader(io.StringIO(f.decode('utf-8')), escapechar='\\', doublequote=False))
    print('x' + '|'.join(rows[0]).encode('utf-8').hex(), len(rows[0]))
)"));
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string h;
    int n = 0;
    ASSERT_TRUE(want >> h >> n);
    // A text that begins with '"' is not wrapped: its leading quote is escaped instead, so that
    // row is checked against fixed text.
    if (texts[i][0] == '"') {
      EXPECT_EQ(fields[i], "\\\"lead,no");
      continue;
    }
    EXPECT_EQ(n, 1) << fields[i];
    EXPECT_EQ(unhex(h.substr(1)), texts[i]) << fields[i];
  }
  char out[8];
  // "a,b" wrapped in quotes is 5 characters plus a NUL, which fits in 8 bytes.
  EXPECT_STREQ(str_escape_csv("a,b", out, sizeof out), "\"a,b\"");
  EXPECT_STREQ(str_escape_csv("ab", out, sizeof out), "ab");
  char small[5];
  stderr_capture cap;
  // The logged check needs room for the text plus 2 bytes; "abcd" needs 6, but the buffer holds 5.
  EXPECT_STREQ(str_escape_csv("abcd", small, sizeof small), "");
  EXPECT_NE(cap.text().find("dsize >= (nsize + 2)"), std::string::npos);
}

}  // namespace

// Password forms, login keys and the transport scrambling against the python
// reference (hashlib, base64, a textbook RC4).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpwd/libpwd.h"
#include "support/test_util.h"

namespace {

// Runs `code` after importing the reference as `ref`; texts travel as hex.
std::string ref_python(const std::string& code) {
  // Builds one script: the support directory goes on sys.path, the reference is imported as `ref`,
  // and `t()` turns a hex literal back into bytes. Tests pass every input through `hex()` and
  // `t()`, so quotes, backslashes and UTF-8 bytes in passwords never have to be escaped inside the
  // python source.
  return run_python("import sys\nsys.path.insert(0, '" + test_data_path("support") +
                    "')\nimport zqsd_login_ref as ref\n"
                    "def t(h): return bytes.fromhex(h)\n" +
                    code);
}

// Splits on '\n' without keeping a final empty element. For example "a\n\nb\n" gives {"a", "",
// "b"}. An empty printed result in the middle still counts as a line, so it keeps its index
// against the inputs.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Sets or clears LIBPWD_PREFIX_ENV for one scope. The destructor always unsets it and never
// restores an earlier value, so each later test starts with no prefix.
struct prefix_env {
  explicit prefix_env(const char* value) {
    if (value)
      setenv(LIBPWD_PREFIX_ENV, value, 1);
    else
      unsetenv(LIBPWD_PREFIX_ENV);
  }
  ~prefix_env() { unsetenv(LIBPWD_PREFIX_ENV); }
};

// Empty, short, UTF-8 and 300-byte passwords. The last entry holds every separator the server
// refuses in a password, so the client-side form is expected to take them.
const std::vector<std::string> kPasswords = {
    "", "abc", "password", "p\xc3\xa4ssw\xc3\xb6rd", std::string(300, 'x'), "a;b c:d@e#f/g\\h\"i'j?k\tl"};

TEST(LibpwdForm, MatchesReference) {
  std::string code;
  for (const auto& p : kPasswords) code += "print(ref.pwd_form(t('" + hex(p) + "')))\n";
  const auto want = lines(ref_python(code));
  ASSERT_EQ(want.size(), kPasswords.size());
  for (size_t i = 0; i < kPasswords.size(); ++i) {
    char out[LIBPWD_FORM_SIZE];
    // The return value is the form's length without the terminator, checked against the reference
    // line.
    const int n = libpwd_pwd_form(kPasswords[i].c_str(), out, sizeof out);
    EXPECT_EQ(out, want[i]) << i;
    EXPECT_EQ(n, static_cast<int>(want[i].size()));
    char* dup = libpwd_pwd_form_dup(kPasswords[i].c_str());
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup, want[i]);
    // The dup result is heap memory from the library and is released with os_free.
    os_free(dup);
  }
  // A null password returns 0 and overwrites the buffer with an empty string.
  char out[8] = "junk";
  EXPECT_EQ(libpwd_pwd_form(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

TEST(LibpwdForm, AbcIsSha1Base64) {
  char out[LIBPWD_FORM_SIZE];
  // 33 = 5 for "{SHA}" + 28 Base64 characters for the 20-byte digest (7 groups of 3 bytes give 7 ×
  // 4 characters).
  ASSERT_EQ(libpwd_pwd_form("abc", out, sizeof out), 33);
  // SHA-1("abc") = a9993e36..., Base64 as openssl prints it.
  const std::string want = run_shell("printf abc | openssl dgst -sha1 -binary | openssl base64 -A");
  EXPECT_EQ(std::string(out), "{SHA}" + want);
}

TEST(LibpwdForm, TooSmallBufferIsRefused) {
  char out[LIBPWD_FORM_SIZE - 1];
  // A buffer one byte under LIBPWD_FORM_SIZE returns -1 and still leaves an empty string.
  EXPECT_EQ(libpwd_pwd_form("abc", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
}

TEST(LibpwdKey, MatchesReferenceWithDefaultPrefix) {
  prefix_env env(nullptr);
  const std::string cert(256, 'a');
  struct row {
    std::string user, pwd, cert;
  };
  const std::vector<row> rows = {
      {"alice", "secret", cert}, {"bob", "", "0123"}, {"", "", ""}, {"u", "p\xc3\xa4", cert}};
  std::string code;
  for (const auto& r : rows)
    code +=
        "print(ref.login_key(t('" + hex(r.user) + "'), t('" + hex(r.pwd) + "'), t('" + hex(r.cert) + "')))\n";
  const auto want = lines(ref_python(code));
  ASSERT_EQ(want.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    char key[LIBPWD_KEY_SIZE];
    ASSERT_EQ(
        libpwd_build_key(rows[i].user.c_str(), rows[i].pwd.c_str(), rows[i].cert.c_str(), key, sizeof key),
        0);
    EXPECT_EQ(key, want[i]) << i;
    char form[LIBPWD_FORM_SIZE];
    libpwd_pwd_form(rows[i].pwd.c_str(), form, sizeof form);
    char key2[LIBPWD_KEY_SIZE];
    // A key built from the stored form equals one built from the plain password. A side that keeps
    // only the form can therefore compute the same key.
    ASSERT_EQ(libpwd_build_key_form(rows[i].user.c_str(), form, rows[i].cert.c_str(), key2, sizeof key2), 0);
    EXPECT_STREQ(key2, key);
  }
}

TEST(LibpwdKey, PrefixFromEnvironment) {
  prefix_env env("AB\xc3\xa4Z");  // five bytes, four characters
  char key[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("u", "p", "c", key, sizeof key), 0);
  // The python child inherits the variable, so the reference must use the same prefix bytes.
  EXPECT_EQ(key, ref_python("print(ref.login_key('u', 'p', 'c', prefix=bytes.fromhex('" +
                            hex(std::string("AB\xc3\xa4Z")) + "')), end='')"));
  EXPECT_EQ(ref_python("print(ref.key_prefix().hex(), end='')"), hex(std::string("AB\xc3\xa4Z")));
}

TEST(LibpwdKey, PrefixOfOtherLengthIsRefused) {
  // Together with the five-byte prefix accepted above, four and six bytes are refused, so the
  // length is counted in bytes, not characters.
  for (const char* bad : {"", "ABCD", "ABCDEF"}) {
    prefix_env env(bad);
    char key[LIBPWD_KEY_SIZE] = "junk";
    EXPECT_EQ(libpwd_build_key("u", "p", "c", key, sizeof key), -1) << bad;
    EXPECT_STREQ(key, "") << bad;
  }
}

TEST(LibpwdKeyDeathTest, KeyBufferOf40BytesStopsTheProcess) {
  char key[LIBPWD_KEY_SIZE];
  // A buffer one byte short is not answered with -1: an assertion inside the library aborts the
  // process.
  EXPECT_DEATH(libpwd_build_key("u", "p", "c", key, LIBPWD_KEY_SIZE - 1),
               "expr\\[ret != FALSE\\]: assert failed");
  EXPECT_EQ(libpwd_build_key("u", "p", "c", key, LIBPWD_KEY_SIZE), 0);
  // A full-size buffer holds the 40-character key plus its terminator.
  EXPECT_EQ(strlen(key), 40u);
}

TEST(LibpwdScramble, MatchesReferenceBothWays) {
  char key[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("admin", "pw", std::string(256, '7').c_str(), key, sizeof key), 0);
  const std::vector<std::string> texts = {"admin", "",
                                          "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", std::string(1000, 'q')};
  std::string code;
  for (const auto& s : texts) code += "print(ref.scramble(t('" + hex(s) + "'), '" + key + "'))\n";
  const auto want = lines(ref_python(code));
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // 2000 bytes is room for the longest text. Its 1000 bytes scramble to 1336 Base64 characters,
    // since 334 groups × 4 = 1336.
    std::vector<char> out(2000);
    const int n = libpwd_scramble(texts[i].c_str(), key, out.data(), out.size());
    EXPECT_EQ(out.data(), want[i]) << i;
    EXPECT_EQ(n, static_cast<int>(want[i].size()));
    std::vector<char> back(2000);
    // Unscrambling the reference's output must return the original length and bytes.
    EXPECT_EQ(libpwd_unscramble(want[i].c_str(), key, back.data(), back.size()),
              static_cast<int>(texts[i].size()));
    EXPECT_EQ(back.data(), texts[i]) << i;
  }
}

TEST(LibpwdScramble, BadInputsAreRefused) {
  const char* key = "0123456789abcdef0123456789abcdef01234567";
  char out[64] = "junk";
  // '*' is outside the Base64 alphabet, so decoding fails and the output is cleared.
  EXPECT_EQ(libpwd_unscramble("not*base64", key, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  // Five bytes decoded: a buffer of 5 would be filled whole (no room for
  // the terminator), 6 holds them.
  char scrambled[64];
  // 8 = 4 × ceil(5 / 3) Base64 characters for five scrambled bytes.
  ASSERT_EQ(libpwd_scramble("hello", key, scrambled, sizeof scrambled), 8);
  char small[5];
  EXPECT_EQ(libpwd_unscramble(scrambled, key, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  char fits[6];
  EXPECT_EQ(libpwd_unscramble(scrambled, key, fits, sizeof fits), 5);
  EXPECT_STREQ(fits, "hello");
  // Output too small to scramble into; an empty key.
  char tiny[8];
  // "hello!" is 6 bytes, which is 8 Base64 characters plus a terminator: 9 bytes do not fit in 8.
  EXPECT_EQ(libpwd_scramble("hello!", key, tiny, sizeof tiny), -1);
  // An empty key is refused in both directions.
  EXPECT_EQ(libpwd_scramble("hello", "", out, sizeof out), -1);
  EXPECT_EQ(libpwd_unscramble(scrambled, "", out, sizeof out), -1);
}

}  // namespace

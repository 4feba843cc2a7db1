/*
 * Checks the str_base64 encoders and decoders against python's base64 module and the base64
 * command, and checks how failures are logged. Fixed samples plus seeded random data of 0 to 63
 * bytes go to one python script as hex, and its output lines are read back in the same order. The
 * url form pads with ',' where python writes '=', so the expected text is converted. Failure cases
 * capture stderr to check that messages give lengths but never content.
 */
#include "libpal/string/str_base64.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

TEST(StrBase64, BothAlphabetsAgreeWithPython) {
  // A fixed seed keeps the random data the same on every run.
  std::mt19937 rng(9);
  std::vector<std::string> data = {"", "M", "Ma", "Man", "\xfb\xff", "\xfb\xef\xbe"};
  for (int len = 0; len < 64; ++len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += static_cast<char>(rng() & 0xFF);
    data.push_back(s);
  }
  // Each printed word gets an 'x' prefix so that an empty encoding, from the empty data, still
  // reads as a word.
  std::string py = "import base64\nfor h in [";
  for (const auto& d : data) py.append("'").append(hex(d)).append("',");
  py += R"(]:
    b = bytes.fromhex(h)
    print('x' + base64.b64encode(b).decode(), 'x' + base64.urlsafe_b64encode(b).decode().replace('=', ','))
)";
  std::istringstream want(run_python(py));
  for (const auto& d : data) {
    std::string std64, url64;
    ASSERT_TRUE(want >> std64 >> url64);
    std64.erase(0, 1), url64.erase(0, 1);
    char out[128];
    // PL_BASE64_ENCODE_LEN gives the buffer size for n bytes; the return value is the text length
    // without its NUL.
    ASSERT_EQ(str_base64_encode(d.data(), d.size(), out, PL_BASE64_ENCODE_LEN(d.size())),
              static_cast<int>(std64.size()));
    EXPECT_EQ(std::string(out), std64);
    ASSERT_EQ(str_base64_encode_url(d.data(), d.size(), out, sizeof out), static_cast<int>(url64.size()));
    EXPECT_EQ(std::string(out), url64);
    char* dup = str_base64_encode_url_dup(d.data(), d.size());
    EXPECT_STREQ(dup, url64.c_str());
    os_free(dup);

    // Both texts decode to the data.
    for (const auto& text : {std64, url64}) {
      // 64 bytes hold any of the samples, which are at most 63 bytes long.
      char bytes[64];
      ASSERT_EQ(str_base64_decode(text.c_str(), bytes, sizeof bytes), static_cast<int>(d.size()));
      EXPECT_EQ(std::string(bytes, d.size()), d);
      // Preset to 99 so the test notices if decode_alloc does not write the length, including 0
      // for empty data.
      size_t n = 99;
      void* a = str_base64_decode_alloc(text.c_str(), &n);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(n, d.size());
      EXPECT_EQ(memcmp(a, d.data(), n), 0);
      os_free(a);
    }
  }
}

// The base64 tool agrees with the text form (which includes the NUL).
TEST(StrBase64, TextFormsAgreeWithTheBase64Tool) {
  // The _buf forms encode the text together with its NUL, like the printf '\000' input. The _str
  // form leaves out the NUL and returns 0 on success.
  for (const std::string t : {"user:password", "a", "proxy-user:s3cr3t!"}) {
    const std::string tool = run_shell("printf '%s\\000' '" + t + "' | base64 -w0");
    char out[64];
    EXPECT_EQ(std::string(str_base64_encode_buf(t.c_str(), out, sizeof out)), tool);
    char back[64];
    memset(back, 'Z', sizeof back);
    EXPECT_STREQ(str_base64_decode_buf(out, back, sizeof back), t.c_str());
    const std::string plain = run_shell("printf '%s' '" + t + "' | base64 -w0");
    ASSERT_EQ(str_base64_encode_str(t.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), plain);
  }
}

TEST(StrBase64, Failures) {
  char out[16];
  // "Man" and its NUL are 4 bytes, which encode to 8 characters; with the NUL that needs exactly
  // the 9 bytes given.
  EXPECT_STREQ(str_base64_encode_buf("Man", out, 9), "TWFuAA==");
  {
    stderr_capture cap;
    // 3 bytes need 4 characters plus a NUL, so a 4-byte buffer fails with -1 and a chk_assert
    // message.
    EXPECT_EQ(str_base64_encode("Man", 3, out, 4), -1);
    EXPECT_NE(cap.text().find("chk_assert failed"), std::string::npos);
  }
  {
    // A credential that does not fit: logged by length, never by content.
    stderr_capture cap;
    // 15 characters plus a NUL encode to 24 characters, which do not fit in 16 bytes; each form
    // leaves an empty string.
    EXPECT_STREQ(str_base64_encode_buf("secret-password", out, sizeof out), "");
    EXPECT_STREQ(str_base64_encode_url_buf("secret-password", out, sizeof out), "");
    EXPECT_EQ(str_base64_encode_str("secret-password", out, sizeof out), 34);
    EXPECT_STREQ(out, "");
    const std::string log = cap.text();
    EXPECT_NE(log.find("str_base64_encode len=16 failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    // Neither the text nor its encoded form may appear in the log.
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << log;
  }
  {
    stderr_capture cap;
    // A blank is not in either alphabet; the log names the byte both in hex and as itself.
    EXPECT_EQ(str_base64_decode("TW E=", out, sizeof out), -1);
    EXPECT_NE(cap.text().find("invalid chr=0x20 [ ]"), std::string::npos);
  }
  {
    stderr_capture cap;
    // 8 characters decode to 6 bytes, one more than the buffer holds.
    EXPECT_EQ(str_base64_decode("TWFuTWFu", out, 5), -1);  // 6 bytes into 5
    size_t n = 0;
    EXPECT_EQ(str_base64_decode_alloc("a*b", &n), nullptr);
    EXPECT_STREQ(str_base64_decode_buf("c2VjcmV0*", out, sizeof out), "");
    const std::string log = cap.text();
    EXPECT_NE(log.find("str_base64_decode len=9 failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << log;
  }
  // Decoding stops at ',' or '=' and a partial group gives what it completes.
  unsigned char b[8];
  // "-_8" in the url alphabet decodes to the same two bytes as "+/8" in the standard one, so the
  // decoder accepts both.
  EXPECT_EQ(str_base64_decode("-_8,", b, sizeof b), 2);
  EXPECT_EQ(b[0], 0xfb);
  EXPECT_EQ(b[1], 0xff);
  EXPECT_EQ(str_base64_decode("+/8=", b, sizeof b), 2);
  // 3 characters carry 18 bits, which is 2 whole bytes; a single character carries 6 bits, so
  // nothing.
  EXPECT_EQ(str_base64_decode("TWE", b, sizeof b), 2);
  EXPECT_EQ(str_base64_decode("T", b, sizeof b), 0);
  EXPECT_EQ(str_base64_decode("TQ==garbage!", b, sizeof b), 1);
}

}  // namespace

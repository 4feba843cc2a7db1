// The saved-state texts: their exact form, and the refusal of any text that
// would restore a context yielding a wrong digest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "support/test_util.h"

namespace {
// Splits on every comma and keeps empty fields, so "a,,b" gives three values and "" gives one
// empty value; when find returns npos, substr takes the rest of the string.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> v;
  size_t start = 0;
  for (;;) {
    const size_t c = s.find(',', start);
    v.push_back(s.substr(start, c - start));
    if (c == std::string::npos) return v;
    start = c + 1;
  }
}

// Joins the values with commas, for rebuilding a saved text after one of its fields has been
// altered.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& f : v) s += (s.empty() ? "" : ",") + f;
  return s;
}

// The SHA-256 text has 74 fields: the bit count, eight state words, the fill, and 64 buffer bytes,
// all in hex with no prefix.
TEST(HashState, Sha256AndSm3TextsAfterThreeBytes) {
  pl_sha256_ctx s;
  pl_sha256_init(&s);
  pl_sha256_update(&s, "abc", 3);
  char t[PL_SHA256_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sha256_get_ctx(&s, t, sizeof(t)), 0);
  auto f = split(t);
  ASSERT_EQ(f.size(), 74u);
  // 0x18 = 24 bits, the three bytes of "abc".
  EXPECT_EQ(f[0], "18");
  EXPECT_EQ(f[1], "6a09e667");
  // The fill is 3 because three bytes wait in the buffer; positions 10 to 12 hold them.
  EXPECT_EQ(f[9], "3");
  EXPECT_EQ(f[10], "61");  // 'a'
  // Buffer bytes past the fill are written as 0.
  EXPECT_EQ(f[13], "0");

  pl_sm3_ctx m;
  pl_sm3_init(&m);
  pl_sm3_update(&m, "abc", 3);
  char u[PL_SM3_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sm3_get_ctx(&m, u, sizeof(u)), 0);
  // rfind with position 0 is a starts-with test; the SM3 text opens with "3,0" before its first
  // state word and still has 74 fields.
  EXPECT_EQ(std::string(u).rfind("3,0,7380166f,", 0), 0u) << u;
  EXPECT_EQ(split(u).size(), 74u);
}

TEST(HashState, LongestTextsFitTheirSizesAndSmallerBuffersFail) {
  // Every value at its widest.
  pl_md5_ctx c;
  // Every byte is set to 0xff so each field prints at its widest; count[0] then becomes
  // 0xfffffff8, still eight hex digits wide but a multiple of 8 bits.
  std::memset(&c, 0xff, sizeof(c));
  c.count[0] = 0xfffffff8;
  char t[PL_MD5_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_md5_get_ctx(&c, t, sizeof(t)), 0);
  // The widest text plus its terminator fills the size constant exactly, so the constant has no
  // slack.
  EXPECT_EQ(std::strlen(t) + 1, PL_MD5_CTX_TEXT_SIZE);
  // One byte short is refused, and the output is left as an empty string rather than a truncated
  // text.
  EXPECT_EQ(pl_md5_get_ctx(&c, t, sizeof(t) - 1), -1);
  EXPECT_STREQ(t, "");
  pl_sha512_ctx s;
  std::memset(&s, 0xff, sizeof(s));
  char u[PL_SHA512_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sha512_get_ctx(&s, u, sizeof(u)), 0);
  EXPECT_EQ(std::strlen(u) + 1, PL_SHA512_CTX_TEXT_SIZE);
}

// Damaged texts of every kind are refused and leave the context as it was.
TEST(HashState, Md5RefusesDamagedTextsAndKeepsTheContext) {
  pl_md5_ctx c;
  pl_md5_init(&c);
  pl_md5_update(&c, "hello world", 11);
  char t[PL_MD5_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_md5_get_ctx(&c, t, sizeof(t)), 0);
  const auto good = split(t);
  // 70 fields for MD5, against 74 for SHA-256 and SM3.
  ASSERT_EQ(good.size(), 70u);

  std::vector<std::string> bad;
  auto f = good;
  f.pop_back();
  bad.push_back(join(f));  // 69 values
  f = good;
  f.push_back("0");
  bad.push_back(join(f));  // 71 values
  // Each value is refused at a buffer byte: "zz" is not hex, "" is empty, 0x100 = 256 does not fit
  // a byte, "-1" has a sign, " 1" has a leading space and "1g" has trailing junk.
  for (const char* v : {"zz", "", "100", "-1", " 1", "1g"}) {
    f = good;
    f[20] = v;  // a buffer byte
    bad.push_back(join(f));
  }
  f = good;
  f[0] = "100000000";  // a 32-bit word too wide
  bad.push_back(join(f));
  f = good;
  // 0x59 = 89 bits is not a multiple of 8.
  f[4] = "59";  // a bit count that is not whole bytes
  bad.push_back(join(f));

  pl_md5_ctx d;
  pl_md5_init(&d);
  // A copy of the fresh context, compared bytewise after each refusal to prove nothing was
  // written.
  const pl_md5_ctx before = d;
  for (const auto& b : bad) {
    stderr_capture cap;
    EXPECT_EQ(pl_md5_set_ctx(&d, b.c_str()), -1) << b;
    EXPECT_EQ(std::memcmp(&d, &before, sizeof(d)), 0) << b;
  }
  // The undamaged text restores d, and both contexts then finish to the same digest.
  EXPECT_EQ(pl_md5_set_ctx(&d, t), 0);
  uint8_t x[16], y[16];
  pl_md5_final(&c, x);
  pl_md5_final(&d, y);
  EXPECT_EQ(std::memcmp(x, y, 16), 0);
  // Upper-case digits and leading zeros are still the same numbers.
  f = good;
  // Ten digits with leading zeros pass although "100000000" fails at 99, so width is judged by
  // value and not by digit count.
  f[0] = "00" + f[0];
  for (auto& ch : f[1]) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(pl_md5_set_ctx(&d, join(f).c_str()), 0);
}

TEST(HashState, Sha256RefusesAFillOutsideTheBufferOrAgainstTheCount) {
  pl_sha256_ctx c;
  pl_sha256_init(&c);
  pl_sha256_update(&c, "abc", 3);
  char t[PL_SHA256_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_sha256_get_ctx(&c, t, sizeof(t)), 0);
  const auto good = split(t);
  pl_sha256_ctx d;
  pl_sha256_init(&d);
  // Each row pairs a bit count with a fill: 0x40 and 0xffffffff lie outside the 64-byte buffer;
  // 0x18 = 3 bytes disagrees with fills of 4 and 0; and 0x1c = 28 bits is not whole bytes.
  struct {
    const char* count;
    const char* fill;
  } rows[] = {{"200", "40"}, {"200", "ffffffff"}, {"18", "4"}, {"18", "0"}, {"1c", "3"}};
  for (const auto& r : rows) {
    auto f = good;
    f[0] = r.count;
    f[9] = r.fill;
    stderr_capture cap;
    EXPECT_EQ(pl_sha256_set_ctx(&d, join(f).c_str()), -1) << r.count << " " << r.fill;
  }
  auto f = good;
  f[0] = "200";  // 64 bytes fed: an empty buffer
  f[9] = "0";
  // 0x200 = 512 bits = 64 bytes, and 64 mod 64 = 0, so a fill of 0 agrees with the count.
  EXPECT_EQ(pl_sha256_set_ctx(&d, join(f).c_str()), 0);
}

TEST(HashState, OtherContextsRefuseWrongCountsAndBadValues) {
  struct row {
    const char* name;
    size_t fields;
    std::string text;
    // Captureless lambdas convert to this plain function pointer; each one parses into its own
    // fresh context.
    int (*set)(const char*);
  };
  char t1[PL_SHA1_CTX_TEXT_SIZE], t5[PL_SHA512_CTX_TEXT_SIZE], t3[PL_SM3_CTX_TEXT_SIZE];
  pl_sha1_ctx a;
  pl_sha1_init(&a);
  pl_sha1_get_ctx(&a, t1, sizeof(t1));
  pl_sha512_ctx b;
  pl_sha512_init(&b);
  pl_sha512_get_ctx(&b, t5, sizeof(t5));
  pl_sm3_ctx m;
  pl_sm3_init(&m);
  pl_sm3_get_ctx(&m, t3, sizeof(t3));
  const row rows[] = {
      {"sha1", 71, t1,
       [](const char* s) {
         pl_sha1_ctx c;
         return pl_sha1_set_ctx(&c, s);
       }},
      {"sha512", 138, t5,
       [](const char* s) {
         pl_sha512_ctx c;
         return pl_sha512_set_ctx(&c, s);
       }},
      {"sm3", 74, t3,
       [](const char* s) {
         pl_sm3_ctx c;
         return pl_sm3_set_ctx(&c, s);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto f = split(r.text);
    ASSERT_EQ(f.size(), r.fields);
    // The unaltered text must still be accepted, so every later refusal is due to the single
    // change.
    EXPECT_EQ(r.set(r.text.c_str()), 0);
    stderr_capture cap;
    auto g = f;
    g.pop_back();
    EXPECT_EQ(r.set(join(g).c_str()), -1);
    g = f;
    // A non-hex last field.
    g.back() = "x";
    EXPECT_EQ(r.set(join(g).c_str()), -1);
    g = f;
    // 0x1ff = 511 in the last field must be refused.
    g.back() = "1ff";
    EXPECT_EQ(r.set(join(g).c_str()), -1);
  }
}

TEST(HashState, Xxh3RefusesBadHexAndImpossibleStates) {
  XXH3_state_s* s = pl_xxh3_128_new();
  ASSERT_NE(s, nullptr);
  const std::string data(1000, 'q');
  pl_xxh3_128_update(s, data.data(), 300);
  char t[PL_XXH3_CTX_TEXT_SIZE];
  ASSERT_EQ(pl_xxh3_128_get_ctx(s, t, sizeof(t)), 0);
  const std::string good = t;
  // 1152 hex digits encode 576 bytes of state.
  ASSERT_EQ(good.size(), 1152u);
  // The secret pointer (the last 8 bytes before the padding) is not saved.
  EXPECT_EQ(good.substr(1104, 16), std::string(16, '0'));

  // d is only a target for set_ctx; nothing is fed to it before the restore.
  XXH3_state_s* d = pl_xxh3_128_new();
  {
    stderr_capture cap;
    char small[100] = "keep";
    // On a buffer too small, get_ctx fails but, unlike MD5, leaves the caller's text untouched and
    // logs the hex encoder's failure.
    EXPECT_EQ(pl_xxh3_128_get_ctx(s, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "keep");
    EXPECT_NE(cap.text().find("str_bin_encode_hex failed"), std::string::npos);
  }
  // An odd digit count, two extra digits, and a non-hex final byte.
  std::vector<std::string> bad = {good.substr(0, 1151), good + "00", good.substr(0, 1150) + "zz"};
  // bufferedSize (offset 512) of 0x1000, beyond the 256-byte buffer.
  std::string b = good;
  // Hex offset 1024 is byte 512; the bytes 00 10 00 00, read little-endian, give 0x1000 = 4096.
  b.replace(1024, 8, "00100000");
  bad.push_back(b);
  for (const auto& x : bad) {
    stderr_capture cap;
    EXPECT_EQ(pl_xxh3_128_set_ctx(d, x.c_str()), -1);
  }
  ASSERT_EQ(pl_xxh3_128_set_ctx(d, good.c_str()), 0);
  // Both states take the remaining 700 bytes, so a restored state must continue exactly as the one
  // it was saved from.
  pl_xxh3_128_update(s, data.data() + 300, 700);
  pl_xxh3_128_update(d, data.data() + 300, 700);
  uint8_t x[16], y[16], z[16];
  pl_xxh3_128_final(s, x);
  pl_xxh3_128_final(d, y);
  // A one-shot digest of all 1000 bytes is the third witness.
  pl_xxh3_128(data.data(), data.size(), z);
  EXPECT_EQ(std::memcmp(x, y, 16), 0);
  EXPECT_EQ(std::memcmp(x, z, 16), 0);
  pl_xxh3_128_free(s);
  pl_xxh3_128_free(d);
}
}  // namespace

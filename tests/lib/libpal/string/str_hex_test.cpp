/*
 * Tests the hex helpers: encoding, decoding, digit values, swapped-digit text, separated and
 * masked forms, and the bounded decoders. The randomized tests build two texts in lockstep, one
 * from the library's output and one Python program whose printed output must equal it line for
 * line, so each iteration appends exactly one line to each. Buffers from the _dup calls are
 * released with os_free. Fixed seeds keep the random inputs the same on every run.
 */
#include "libpal/string/str_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

TEST(StrHex, EncodeAgainstPython) {
  std::mt19937 rng(130);
  std::string ours, code;
  for (int i = 0; i < 100; ++i) {
    // Lengths run from 0 to 19, so empty input is covered, and bytes take any value including
    // zero, which the string keeps because its size is given.
    std::string bytes(rng() % 20, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    char* h = str_bin_encode_hex_dup(bytes.data(), static_cast<long>(bytes.size()));
    ASSERT_NE(h, nullptr);
    ours += std::string(h) + "\n";
    // The reference re-encodes what our decoder gives back, then python's own.
    int n = -1;
    uint8_t* back = str_hex_decode_bin_dup(h, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), bytes);
    os_free(back);
    // Python's bytes.hex() prints lowercase, so matching its output also checks that the encoder
    // writes lowercase digits.
    code += "print(bytes.fromhex('" + std::string(h) + "').hex())\n";
    os_free(h);
  }
  EXPECT_EQ(ours, run_python(code));
}

TEST(StrHex, DecodeAgainstPython) {
  std::mt19937 rng(131);
  const std::string alphabet = "0123456789abcdefABCDEFxg";
  std::string ours, code =
                        "def d(t):\n"
                        "  try: return bytes.fromhex(t).hex()\n"
                        "  except ValueError: return 'ERR'\n";
  for (int i = 0; i < 300; ++i) {
    // Lengths of 0 to 8 include odd ones, which bytes.fromhex rejects too, so both sides must
    // print ERR for them.
    std::string t(rng() % 9, ' ');
    // About seven draws in eight pick from the first 22 characters, which are all valid digits in
    // both cases; the rest may add 'x' or 'g', which neither side accepts.
    for (auto& c : t) c = alphabet[rng() % (rng() % 8 ? 22 : alphabet.size())];
    uint8_t out[8];
    // Eight text characters decode to at most 4 bytes, so out never overflows.
    const int n = str_hex_decode_bin(t.c_str(), 0, out, sizeof out);
    char h[17];
    // A negative result stands for the ValueError branch of the Python helper d().
    ours += n < 0 ? std::string("ERR") : (str_bin_encode_hex(out, n, h, sizeof h), std::string(h));
    ours += "\n";
    code += "print(d('" + t + "'))\n";
  }
  EXPECT_EQ(ours, run_python(code));
}

TEST(StrHex, DecodeBinCases) {
  uint8_t out[4];
  EXPECT_EQ(str_hex_decode_bin("0aFf", 0, out, sizeof out), 2);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  // An odd count of digits fails with -1.
  EXPECT_EQ(str_hex_decode_bin("abc", 0, out, sizeof out), -1);
  // With flag 1 and no buffer the call reports the room it needs: 2 bytes plus one, 3.
  EXPECT_EQ(str_hex_decode_bin("0aff", 1, nullptr, 0), 3);
  EXPECT_EQ(str_hex_decode_bin("0aff0aff", 1, out, sizeof out), -1);  // needs 5
  char h[5];
  // The return counts the hex characters written, 4, without the terminator.
  EXPECT_EQ(str_bin_encode_hex(out, 2, h, sizeof h), 4);
  EXPECT_STREQ(h, "0aff");
  // With no buffer the required size is 5, which counts the terminator, so a 4-byte buffer fails
  // below.
  EXPECT_EQ(str_bin_encode_hex(out, 2, nullptr, 0), 5);
  EXPECT_EQ(str_bin_encode_hex(out, 2, h, 4), -1);
  // A length of -1 makes the encoder take the text up to its terminator: "AB" is 0x41 0x42.
  EXPECT_EQ(str_bin_encode_hex("AB", -1, h, sizeof h), 4);
  EXPECT_STREQ(h, "4142");
  // This variant returns 0 and leaves an empty string when the buffer is too small, and 1 on
  // success.
  EXPECT_EQ(str_bin_to_hex(out, 2, h, 4), 0);
  EXPECT_STREQ(h, "");
  EXPECT_EQ(str_bin_to_hex(out, 2, h, 5), 1);
  EXPECT_STREQ(h, "0aff");
  // Blanks, tabs, CR and LF are skipped anywhere, even between the two digits of a pair, as in
  // "4\t2".
  char blank[] = " 41 4\t2\r\n";
  int n = 0;
  uint8_t* d = str_hex_decode_blank_dup(blank, &n);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(d), "AB");
  os_free(d);
  char* s = str_hex_decode_str_dup("414243");
  EXPECT_STREQ(s, "ABC");
  os_free(s);
}

TEST(StrHex, Values) {
  EXPECT_EQ(str_hex_val('a'), 10u);
  EXPECT_EQ(str_hex_val('F'), 15u);
  // A character that is not a digit gives 255.
  EXPECT_EQ(str_hex_val('g'), 255u);
  const int8_t* tab = str_hex_val_tab();
  // The table must give the digit value for each of the 256 byte values, or -1 where str_hex_val
  // gives 16 or more.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(tab[c], str_hex_val(c) < 16 ? static_cast<int>(str_hex_val(c)) : -1);
}

TEST(StrHex, SwappedDigits) {
  // "2143" decoded is the text "!C"; digits come from hex "3132..." texts.
  char* s = str_hex_decode_swapped_digits("31323334", 0);  // "1234" -> "2143"
  EXPECT_STREQ(s, "2143");
  os_free(s);
  // Flag 1 keeps the digits in their decoded order.
  s = str_hex_decode_swapped_digits("31323334", 1);
  EXPECT_STREQ(s, "1234");
  os_free(s);
  EXPECT_EQ(str_hex_decode_swapped_digits("313233", 0), nullptr);  // odd result
  EXPECT_EQ(str_hex_decode_swapped_digits("3141", 0), nullptr);    // 'A' not a digit
  // Empty input gives nullptr whatever the flag.
  EXPECT_EQ(str_hex_decode_swapped_digits("", 1), nullptr);
}

TEST(StrHex, SepAndMaskAndLoose) {
  uint8_t out[8] = {};
  // 0 means success; each colon-separated element fills one byte.
  EXPECT_EQ(str_hex_sep_decode("0a:ff:10", ':', out), 0);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[2], 0x10);
  // Text without separators is also accepted.
  EXPECT_EQ(str_hex_sep_decode("0aff", ':', out), 0);
  // A different separator or a one-digit element returns 1.
  EXPECT_EQ(str_hex_sep_decode("0a-ff", ':', out), 1);
  EXPECT_EQ(str_hex_sep_decode("0a:f", ':', out), 1);
  // Null text returns 0.
  EXPECT_EQ(str_hex_sep_decode(nullptr, ':', out), 0);

  uint8_t* bytes = nullptr;
  char* mask = nullptr;
  int n = 0;
  // A lone '?' is a whole element, stored as byte 0 with '?' in the mask, while a pair gives its
  // byte and '_'. So "4d", "?", "5 a", "?", "?" make five elements.
  ASSERT_EQ(str_hex_mask_decode_dup("4d?5 a??", &bytes, &n, &mask), 5);
  EXPECT_EQ(n, 5);
  EXPECT_STREQ(mask, "_?_??");
  EXPECT_EQ(bytes[0], 0x4d);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0x5a);  // the blank inside a pair is skipped
  os_free(bytes);
  os_free(mask);
  EXPECT_EQ(str_hex_mask_decode("4d 5a", nullptr, nullptr), -1);  // blank at an element start
  // A trailing single digit fails.
  EXPECT_EQ(str_hex_mask_decode("4d5", nullptr, nullptr), -1);
  EXPECT_EQ(str_hex_mask_decode("", nullptr, nullptr), 0);

  struct {
    const char* text;
    size_t size;
    int want;
  } loose[] = {
      {"00:1a-2B.3c 4d_5e", 8, 6}, {"0", 8, -1},     {"001", 8, -1}, {"zz", 8, -1},
      {"00112233", 2, -1},         {"001122", 3, 3},
  };
  // Colon, dash, dot, blank and underscore may each separate pairs. An odd digit count, a non-hex
  // character, or more bytes than size gives -1, and an exact fit returns the byte count.
  for (const auto& c : loose) {
    uint8_t buf[8];
    EXPECT_EQ(str_hex_loose_decode(c.text, strlen(c.text), buf, c.size), c.want) << c.text;
  }
}

TEST(StrHex, DecodeNResultsAreDistinct) {
  struct {
    const char* text;
    size_t size;
    int rc;
    size_t count;
  } cases[] = {
      {"0aff", 4, 1, 2}, {"0aff1", 4, 0, 2}, {"0x", 4, -2, 0}, {"0aZ1", 4, -2, 1},
      {"0a1", 1, 0, 1},  {"0a11", 1, -2, 1}, {"", 4, 1, 0},
  };
  // Return codes seen here are 1 when every pair decoded, 0 when a single digit is left over, and
  // -2 for a bad character or a full pair with no room. The count is written on each path, so it
  // starts at 99 to catch a skipped write.
  for (const auto& c : cases) {
    uint8_t out[4];
    size_t count = 99;
    EXPECT_EQ(str_hex_decode_n(c.text, strlen(c.text), out, c.size, &count), c.rc) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

}  // namespace

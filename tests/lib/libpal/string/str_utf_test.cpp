/*
 * Tests the UTF conversion routines against python's codecs and against hand-written tables. The
 * convert helper wraps str_utf_convert, which advances the input and output pointer/length pairs
 * it is given. From those pairs the helper reports the return code, errno, the bytes written and
 * the input consumed. The other tests check round trips, which byte sequences count as valid,
 * where a failing conversion stops, measuring with a null output, and the small character and
 * wide-string helpers.
 */
#include "libpal/string/str_utf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// rc is the converter's return value (-1 on failure), err is errno captured right after the call,
// out holds only the bytes actually produced, and consumed counts the input bytes the converter
// advanced past.
struct conv_result {
  long rc;
  int err;
  std::string out;
  size_t consumed;
};

// The converter moves ip/op forward and shrinks il/ol, so the bytes written are out_size - ol. For
// example, ol falling from 4096 to 4090 yields a 6-byte out.
conv_result convert(int src, int dst, const std::string& in, size_t out_size = 4096) {
  std::string buf(out_size, '\0');
  const char* ip = in.data();
  size_t il = in.size();
  char* op = buf.data();
  size_t ol = out_size;
  // errno is cleared first so that a value left by an earlier call is not mistaken for this
  // conversion's error.
  errno = 0;
  const long rc = str_utf_convert(src, dst, &ip, &il, &op, &ol);
  return {rc, errno, buf.substr(0, out_size - ol), in.size() - il};
}

// Valid texts of every UTF-8 length, astral characters included, as python
// encodes them.
TEST(StrUtf, RoundTripsAgainstPythonCodecs) {
  // Seed 7 makes the random texts the same on every run. Code points in the surrogate range are
  // replaced by 'A' because python will not encode lone surrogates. Each hex field gets an 'x'
  // prefix so that the empty text still prints three tokens for the stream reader below.
  const std::string out = run_python(R"(
import random
random.seed(7)
texts = ['', 'A', 'h\u00e9llo', '\u20ac\u4e2d\u6587', '\U0001F600 x', '\U0010FFFD\U00010000',
         '\u07ff\u0800\ufffd\ud7ff\ue000']
for _ in range(200):
    cps = []
    for _ in range(random.randint(1, 12)):
        c = random.choice([random.randint(1, 0x7f), random.randint(0x80, 0x7ff),
                           random.randint(0x800, 0xfffd), random.randint(0x10000, 0x10ffff)])
        if 0xd800 <= c <= 0xdfff: c = 0x41
        cps.append(chr(c))
    texts.append(''.join(cps))
for t in texts:
    print('x' + t.encode('utf-8').hex(), 'x' + t.encode('utf-16-le').hex(), 'x' + t.encode('utf-16-be').hex())
)");
  std::istringstream lines(out);
  std::string u8h, u16h, u16beh;
  int n = 0;
  while (lines >> u8h >> u16h >> u16beh) {
    // Drops the 'x' prefix added by the python script, leaving the plain hex (empty for the empty
    // text).
    u8h.erase(0, 1), u16h.erase(0, 1), u16beh.erase(0, 1);
    ++n;
    const std::string u8 = unhex(u8h), u16 = unhex(u16h), u16be = unhex(u16beh);
    EXPECT_EQ(hex(convert(STR_UTF8, STR_UTF16LE, u8).out), u16h) << u8h;
    EXPECT_EQ(hex(convert(STR_UTF8, STR_UTF16BE, u8).out), u16beh) << u8h;
    EXPECT_EQ(hex(convert(STR_UTF16LE, STR_UTF8, u16).out), u8h) << u16h;
    EXPECT_EQ(hex(convert(STR_UTF16BE, STR_UTF8, u16be).out), u8h) << u16beh;

    // The text wrappers, with terminators and measured sizes.
    std::vector<uint16_t> w(u16.size() / 2 + 1, 0);
    // w has one more unit than the text needs and starts zeroed, so the copied UTF-16 text ends in
    // a NUL unit.
    memcpy(w.data(), u16.data(), u16.size());
    // The _len functions count the terminator: one byte for UTF-8 and one 2-byte unit for UTF-16.
    // So "A" measures 2 and 4.
    EXPECT_EQ(str_utf16_to_utf8_len(w.data()), static_cast<long>(u8.size() + 1));
    EXPECT_EQ(str_utf8_to_utf16_len(u8.c_str()), static_cast<long>(u16.size() + 2));
    char u8buf[256];
    // The buffer size is exactly the measured need, terminator included; on success the call
    // returns the buffer it was given.
    ASSERT_EQ(str_utf16_to_utf8(w.data(), u8buf, u8.size() + 1), u8buf);
    EXPECT_EQ(std::string(u8buf), u8);
    uint16_t wbuf[128];
    ASSERT_EQ(str_utf8_to_utf16(u8.c_str(), wbuf, u16.size() + 2), wbuf);
    EXPECT_EQ(str_wlen(wbuf), u16.size() / 2);
    EXPECT_EQ(memcmp(wbuf, w.data(), u16.size() + 2), 0);
    // One byte short: E2BIG turns into failure and an empty _buf result.
    EXPECT_EQ(str_utf8_to_utf16(u8.c_str(), wbuf, u16.size() + 1), nullptr);
    EXPECT_EQ(str_utf16_to_utf8_buf(w.data(), u8buf, u8.size())[0], 0);
  }
  // There are 7 fixed texts plus 200 random ones, so fewer than 200 lines means the python run
  // itself fell short.
  EXPECT_GE(n, 200);
}

// Which byte sequences are UTF-8 is decided by python's strict decoder; this
// converter also refuses U+FFFE and U+FFFF.
TEST(StrUtf, Utf8ValidityAgreesWithPython) {
  // The cases cover overlong forms, surrogates, values beyond U+10FFFF, 5- and 6-byte leads, stray
  // continuation bytes and cut sequences, each as space-separated hex bytes.
  const std::vector<std::string> cases = {
      "41",
      "c0 80",
      "c1 bf",
      "c2 80",
      "df bf",
      "e0 80 80",
      "e0 9f bf",
      "e0 a0 80",
      "ed 9f bf",
      "ed a0 80",
      "ed bf bf",
      "ee 80 80",
      "ef bf bd",
      "f0 80 80 80",
      "f0 8f bf bf",
      "f0 90 80 80",
      "f4 8f bf bf",
      "f4 90 80 80",
      "f5 80 80 80",
      "f8 88 80 80 80",
      "fc 84 80 80 80 80",
      "80",
      "bf",
      "c2 41",
      "e2 82 41",
      "e2 41 ac",
      "f0 9f 98 41",
      "fe",
      "ff",
      "c3 a9 c3 a9",
      "7f",
      "e2 82 ac",
      "ef bf be",
      "ef bf bf",
  };
  // Builds one python program that prints 1 or 0 per case, in the same order that the verdicts are
  // read back below.
  std::string py = "import sys\nfor h in [";
  for (const auto& c : cases) py += "'" + c + "',";
  py += R"(]:
    try:
        bytes.fromhex(h).decode('utf-8'); print(1)
    except UnicodeDecodeError: print(0)
)";
  std::istringstream verdicts(run_python(py));
  for (const auto& c : cases) {
    int ok = -1;
    verdicts >> ok;
    std::string bytes;
    std::istringstream hs(c);
    std::string b;
    while (hs >> b) bytes += unhex(b);
    // Python accepts U+FFFE and U+FFFF, but this converter refuses them, so the expected verdict
    // is forced to 0.
    if (c == "ef bf be" || c == "ef bf bf") ok = 0;
    const conv_result r = convert(STR_UTF8, STR_UTF16LE, bytes);
    EXPECT_EQ(r.rc >= 0, ok == 1) << c;
    if (ok == 0) {
      // A refused sequence may report EILSEQ for bad bytes or EINVAL for one cut off at the end of
      // the input.
      EXPECT_TRUE(r.err == EILSEQ || r.err == EINVAL) << c;
    }
  }
}

// Each row expects -1, the given errno, and consumed equal to the bytes before the failing
// character. For example, "A\xE0\x80\x80" consumes only the 1 byte for 'A'. Input ending
// mid-character gives EINVAL, while bad bytes give EILSEQ.
TEST(StrUtf, ErrorsStopAtTheFailingCharacter) {
  struct row {
    int src;
    std::string in;
    int err;
    size_t consumed;
  } rows[] = {
      {STR_UTF8, "\xC0\x80", EILSEQ, 0},
      {STR_UTF8, "A\xE0\x80\x80", EILSEQ, 1},
      {STR_UTF8, "\xED\xA0\x80", EILSEQ, 0},
      {STR_UTF8, "\xEF\xBF\xBF", EILSEQ, 0},
      {STR_UTF8, "\xF4\x90\x80\x80", EILSEQ, 0},
      {STR_UTF8, "ab\xE2\x82", EINVAL, 2},
      {STR_UTF16LE, std::string("\x00\xDC", 2), EILSEQ, 0},  // lone low surrogate
      {STR_UTF16LE,
       std::string("A\x00\x3D\xD8"
                   "B\x00",
                   6),
       EILSEQ, 2},                                                // high without low
      {STR_UTF16LE, std::string("A\x00\x3D\xD8", 4), EINVAL, 2},  // pair cut short
      {STR_UTF16LE,
       std::string("A\x00"
                   "B",
                   3),
       EINVAL, 2},  // half a unit
      {STR_ASCII, "a\x80", EILSEQ, 1},
      {STR_UTF32, std::string("\x00\xD8\x00\x00", 4), EILSEQ, 0},
  };
  for (const auto& r : rows) {
    const conv_result c = convert(r.src, STR_UTF8, r.in);
    EXPECT_EQ(c.rc, -1) << hex(r.in);
    EXPECT_EQ(c.err, r.err) << hex(r.in);
    EXPECT_EQ(c.consumed, r.consumed) << hex(r.in);
  }
}

TEST(StrUtf, SpecificConversions) {
  // 41 00 E9 00 00 00 -> "A" C3 A9 NUL.
  const uint16_t t16[] = {0x41, 0xE9, 0};
  // 'A' takes 1 byte, U+00E9 takes 2 (C3 A9) and the NUL takes 1, giving 4.
  EXPECT_EQ(str_utf16_to_utf8_len(t16), 4);
  char out[8];
  ASSERT_NE(str_utf16_to_utf8(t16, out, sizeof out), nullptr);
  EXPECT_EQ(std::string(out), "A\xC3\xA9");
  size_t need = 0;
  // With a null output the call only measures: it returns 1 and stores the 4-byte need. With a
  // null need pointer it returns 0.
  EXPECT_EQ(str_utf16_to_utf8_size(nullptr, &need, t16), 1);
  EXPECT_EQ(need, 4u);
  EXPECT_EQ(str_utf16_to_utf8_size(out, nullptr, t16), 0);

  // U+1F600 becomes the surrogate pair D83D DE00, written low byte first as 3d d8 00 de.
  EXPECT_EQ(hex(convert(STR_UTF8, STR_UTF16LE, "\xF0\x9F\x98\x80").out), "3dd800de");
  // The pair the encoder writes decodes back.
  EXPECT_EQ(convert(STR_UTF16LE, STR_UTF8, unhex("3dd800de")).out, "\xF0\x9F\x98\x80");

  // Output full at the second character.
  const conv_result full = convert(STR_UTF8, STR_UTF16LE, "ab", 2);
  // Two output bytes hold only 'a' as one UTF-16 unit. The second character does not fit, so the
  // call fails with E2BIG after consuming 1 byte.
  EXPECT_EQ(full.rc, -1);
  EXPECT_EQ(full.err, E2BIG);
  EXPECT_EQ(full.consumed, 1u);
  EXPECT_EQ(full.out, std::string("a\0", 2));

  // ASCII in, 16-bit big-endian units out; UTF-8 in, ASCII target marks
  // characters beyond ASCII with U+FFFD.
  EXPECT_EQ(hex(convert(STR_ASCII, STR_ASCII, "Az").out), "0041007a");
  // An ASCII target writes 16-bit big-endian units: "Az" gives 0041 007a, and é becomes fffd.
  EXPECT_EQ(hex(convert(STR_UTF8, STR_ASCII, "a\xC3\xA9").out), "0061fffd");
  // The UTF-16BE pair d83d de00 comes out under STR_UTF32 as the bytes 00 f6 01 00, i.e. 0x1F600
  // low byte first.
  EXPECT_EQ(hex(convert(STR_UTF16BE, STR_UTF32, unhex("d83dde00")).out), "00f60100");
  EXPECT_EQ(hex(convert(STR_UTF32BE, STR_UTF8, unhex("0001f600")).out), "f09f9880");

  // Unsupported targets.
  for (int dst : {int{STR_UTF32BE}, int{STR_UTF32BE2}, 7}) {
    const conv_result r = convert(STR_UTF8, dst, "a");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EBADF);
  }
  // Nothing to convert.
  size_t zero = 0;
  const char* p = "x";
  // A zero input length returns 0 at once, even with a null output and, in the next call, a null
  // input pointer.
  EXPECT_EQ(str_utf_convert(STR_UTF8, STR_UTF16LE, &p, &zero, nullptr, nullptr), 0);
  EXPECT_EQ(str_utf_convert(STR_UTF8, STR_UTF16LE, nullptr, &zero, nullptr, nullptr), 0);
  // Measuring only.
  size_t left = 4;
  p = "\xF0\x9F\x98\x80";
  // With no output buffer the call returns the bytes needed: 4 for U+1F600 as two UTF-16 units.
  EXPECT_EQ(str_utf_convert(STR_UTF8, STR_UTF16LE, &p, &left, nullptr, nullptr), 4);
}

TEST(StrUtf, PutCharAndWideHelpers) {
  char b[4];
  const struct {
    uint32_t cp;
    const char* hex;
  } rows[] = {{0x7F, "7f"},       {0x80, "c280"},        {0x7FF, "dfbf"},        {0x800, "e0a080"},
              {0xFFFF, "efbfbf"}, {0x10000, "f0908080"}, {0x10FFFF, "f48fbfbf"}, {0x110000, "3f"}};
  for (const auto& r : rows) {
    // utf8_put_char returns the byte count and, given nullptr, only counts. A value past U+10FFFF
    // is written as the single byte 3f.
    const int n = utf8_put_char(b, r.cp);
    EXPECT_EQ(utf8_put_char(nullptr, r.cp), n);
    EXPECT_EQ(hex(std::string(b, static_cast<size_t>(n))), r.hex);
  }
  char u[2];
  // A third argument of 0 writes the unit high byte first (12 34); 1 swaps the bytes.
  utf16_put(u, 0x1234, 0);
  EXPECT_EQ(hex(std::string(u, 2)), "1234");
  utf16_put(u, 0x1234, 1);
  EXPECT_EQ(hex(std::string(u, 2)), "3412");

  uint16_t w[8] = {'a', 'b', 0};
  const uint16_t c[] = {'c', 0};
  str_wcat(w, c);
  EXPECT_EQ(str_wlen(w), 3u);
  str_wcpy(w, c);
  EXPECT_EQ(str_wlen(w), 1u);
  EXPECT_EQ(str_iconv_to_utf8(936, "x"), nullptr);
}

}  // namespace

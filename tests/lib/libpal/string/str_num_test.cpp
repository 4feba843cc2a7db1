/*
 * Tests number parsing and human-readable formatting: sizes with unit suffixes, the signed,
 * unsigned and hex str_ato* parsers with their log messages, and the size, speed, time, count and
 * duration formatters. Python programs compute expected values on their own and print one per
 * case. The tests read them back with an istringstream in the same loop order, so the C++ loops
 * must walk the inputs exactly as the Python loops do. Rejected inputs return 0, and the text
 * logged to stderr, caught with stderr_capture, tells the reasons apart.
 */
#include "libpal/string/str_num.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// Python states the unit table on its own and computes each value with the
// same double arithmetic (number, then each unit in turn), truncated.
TEST(StrParseSize, EveryUnitAndChainAgreesWithPython) {
  // Numbers include fractions, exponent forms and a leading dot.
  const std::vector<std::string> numbers = {"0",    "1",   "3",       "7",   "1.5", "0.25",
                                            "2.75", "1e3", "12.5e-1", "999", ".5"};
  // Suffixes cover each unit in both cases, chains that multiply in turn ("bk" is 512 * 1024), and
  // pairs that are not units.
  const std::vector<std::string> suffixes = {
      "",   "c",  "w",  "b",  "kB", "kD", "k",  "KB", "KD", "K",  "MB", "MD", "M",  "GB", "GD", "G",  "TB",
      "T",  "PB", "P",  "C",  "W",  "B",  "kb", "Kb", "kd", "mb", "m",  "gb", "g",  "tb", "t",  "pb", "p",
      "bk", "kw", "wk", "cM", "Mc", "bb", "kk", "KK", "MK", "GM", "TK", "wb", "bw", "bm", "Gw", "mg"};
  // Units match as case-insensitive prefixes in list order, so "kb" (1000) is tried before "k"
  // (1024). Any leftover that matches no unit, or a value of 2**64 or more, gives 0.
  std::string py = R"(
import math
units = [('c', 1), ('w', 2), ('b', 512), ('kb', 1000), ('kd', 1000), ('k', 1024), ('mb', 10**6), ('md', 10**6),
         ('m', 2**20), ('gb', 10**9), ('gd', 10**9), ('g', 2**30), ('tb', 10**12), ('t', 2**40),
         ('pb', 10**15), ('p', 2**50)]
def size(num, suf):
    v = float(num)
    s = suf.lower()
    while s:
        for name, mult in units:
            if s.startswith(name):
                v *= mult; s = s[len(name):]; break
        else:
            return 0
    return int(v) if v < 2**64 else 0
)";
  py += "for num in [";
  for (const auto& n : numbers) py += "'" + n + "',";
  py += "]:\n    for suf in [";
  for (const auto& s : suffixes) py += "'" + s + "',";
  py += "]:\n        print(size(num, suf))\n";
  std::istringstream expected(run_python(py));
  int rows = 0;
  for (const auto& n : numbers) {
    for (const auto& s : suffixes) {
      unsigned long long want = 0;
      // This fails early if Python printed fewer lines than there are cases.
      ASSERT_TRUE(expected >> want);
      EXPECT_EQ(str_parse_size((n + s).c_str()), want) << n + s;
      ++rows;
    }
  }
  // Confirms every number and suffix pair was checked.
  EXPECT_EQ(rows, static_cast<int>(numbers.size() * suffixes.size()));
}

TEST(StrParseSize, UnusableTexts) {
  const struct {
    const char* text;
    uint64_t want;
  } rows[] = {
      {"512", 512},     {"2b", 1024},
      {"1k", 1024},     {"1kB", 1000},
      {"1KB", 1000},    {"1m", 1048576},
      {"1MB", 1000000}, {"1.5G", 1610612736},
      {"3c", 3},        {"1bk", 524288},
      {"1.5", 1},       {"1.5k", 1536},
      {"-1", 0},        {"+1", 0},
      {" 1", 0},        {"\t1", 0},
      {"1kib", 0},      {"10xy", 0},
      {"k", 0},         {"kb", 0},
      {"", 0},          {"1x", 0},
      {"1TD", 0},       {"1E", 0},
      {"inf", 0},       {"1e30", 0},
      {"20000P", 0},    {"1e300k", 0},
      {"nan5", 0},      {"16383P", 18445618173802708992ull},
      {"1 ", 1},        {"12abc", 0},
  };
  // Signs, leading blanks and unknown suffixes give 0, while a trailing blank is accepted ("1 "
  // gives 1). Fractions truncate: "1.5" gives 1, "1.5k" gives 1536. 16383P still fits below 2**64,
  // and 20000P does not.
  for (const auto& r : rows) EXPECT_EQ(str_parse_size(r.text), r.want) << r.text;
  EXPECT_EQ(str_parse_size(nullptr), 0u);
  // 256 characters is the longest text read.
  EXPECT_EQ(str_parse_size(std::string(254, '0').append("1k").c_str()), 1024u);
  // 255 zeros plus "1k" is 257 characters, one past the limit, so the result is 0.
  EXPECT_EQ(str_parse_size(std::string(255, '0').append("1k").c_str()), 0u);
}

TEST(StrAtoi, SignedParsers) {
  // Surrounding blanks and tabs are trimmed, and a leading sign is read.
  EXPECT_EQ(str_atoi("  -42 \t"), -42);
  EXPECT_EQ(str_atoi("+7"), 7);
  EXPECT_EQ(str_atoi("-2147483648"), INT32_MIN);
  EXPECT_EQ(str_atoi("2147483647"), INT32_MAX);
  EXPECT_EQ(str_atoll("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(str_atoll("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(str_atoll("007"), 7);

  // Each reject returns 0; a lone sign logs nothing, and the other cases log the reason with the
  // text in brackets.
  const struct {
    const char* text;
    const char* log;  // nullptr: no message at all
  } rejects[] = {
      {"+", nullptr},
      {"-", nullptr},
      {"", "null str []"},
      {"   ", "null str [   ]"},
      {"12a", "illegal char [12a]"},
      {"1 2", "illegal char [1 2]"},
      {"--1", "illegal char [--1]"},
      {"9999999999", "overflow [9999999999]"},
      {"2147483648", "overflow [2147483648]"},
      {"-2147483649", "overflow [-2147483649]"},
  };
  for (const auto& r : rejects) {
    stderr_capture cap;
    EXPECT_EQ(str_atoi(r.text), 0) << r.text;
    const std::string log = cap.text();
    if (r.log) {
      EXPECT_NE(log.find(r.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
  stderr_capture cap;
  // One past INT64_MAX overflows.
  EXPECT_EQ(str_atoll("9223372036854775808"), 0);
  EXPECT_NE(cap.text().find("overflow [9223372036854775808]"), std::string::npos);
}

TEST(StrAtoi, UnsignedParsers) {
  EXPECT_EQ(str_ato8u("255"), 255);
  EXPECT_EQ(str_ato16u(" 65535 "), 65535);
  EXPECT_EQ(str_ato32u("4294967295"), 4294967295u);
  EXPECT_EQ(str_ato64u("18446744073709551615"), UINT64_MAX);
  // Leading zeros do not count toward overflow.
  EXPECT_EQ(str_ato64u("000000000000000000000000042"), 42u);
  EXPECT_EQ(str_ato8x("ff"), 255);
  EXPECT_EQ(str_ato8x("FF"), 255);
  // A hex text may carry leading zeros beyond the type's width.
  EXPECT_EQ(str_ato8x("0ff"), 255);
  EXPECT_EQ(str_ato16x("aBcD"), 0xabcd);
  EXPECT_EQ(str_ato32x("0000DEADbeef"), 0xdeadbeefu);
  EXPECT_EQ(str_ato64x("ffffffffffffffff"), UINT64_MAX);

  const struct {
    // Each lambda widens its parser's result to uint64_t, so one table can hold parsers of
    // different widths.
    uint64_t (*fn)(const char*);
    const char* text;
    const char* log;
  } rejects[] = {
      {[](const char* s) -> uint64_t { return str_ato8u(s); }, "256", "overflow [256]"},
      {[](const char* s) -> uint64_t { return str_ato8u(s); }, "300", "overflow [300]"},
      {[](const char* s) -> uint64_t { return str_ato16u(s); }, "65536", "overflow [65536]"},
      {[](const char* s) -> uint64_t { return str_ato32u(s); }, "4294967296", "overflow [4294967296]"},
      {[](const char* s) -> uint64_t { return str_ato64u(s); }, "18446744073709551616", "overflow"},
      {[](const char* s) -> uint64_t { return str_ato64u(s); }, "-1", "illegal char [-1]"},
      {[](const char* s) -> uint64_t { return str_ato64u(s); }, "+1", "illegal char [+1]"},
      {[](const char* s) -> uint64_t { return str_ato64u(s); }, "", "null str []"},
      {[](const char* s) -> uint64_t { return str_ato64x(s); }, "0x10", "illegal char [0x10]"},
      {[](const char* s) -> uint64_t { return str_ato8x(s); }, "1ff", "overlimit [1ff]"},
      {[](const char* s) -> uint64_t { return str_ato16x(s); }, "10000", "overlimit [10000]"},
      {[](const char* s) -> uint64_t { return str_ato64x(s); }, "10000000000000000", "overlimit"},
      {[](const char* s) -> uint64_t { return str_ato32x(s); }, "12g", "illegal char [12g]"},
  };
  // Unsigned parsers reject signs, and hex parsers reject a "0x" prefix. Too large a decimal logs
  // "overflow", while too many hex digits logs "overlimit".
  for (const auto& r : rejects) {
    stderr_capture cap;
    EXPECT_EQ(r.fn(r.text), 0u) << r.text;
    EXPECT_NE(cap.text().find(r.log), std::string::npos) << r.text << ": " << cap.text();
  }
}

// Reference: python with the same printf formats.
TEST(StrFmt, SizeBoundariesAgreeWithPython) {
  const std::vector<unsigned long long> values = {0,
                                                  1,
                                                  1023,
                                                  1024,
                                                  1075,
                                                  1076,
                                                  1535,
                                                  1536,
                                                  1587,
                                                  1588,
                                                  10239,
                                                  10240,
                                                  1048063,
                                                  1048064,
                                                  1048575,
                                                  1048576,
                                                  1073741823,
                                                  1073741824,
                                                  1099511627776ull,
                                                  1125899906842624ull,
                                                  1152921504606846976ull,
                                                  18446744073709551615ull};
  // Example: 1075 leaves 51 below 1024, and (510 + 512) // 1024 = 0 gives "1.0K"; 1076 leaves 52
  // and gives "1.1K". For 1048575 the tenth reaches 10 and carries, giving "1024.0K".
  std::string py = R"(
def fmt(v):
    if v == 0: return '0'
    steps = 0
    while v >= 1024**(steps + 1) and steps < 8: steps += 1
    if steps == 0: return '%d' % v
    before = v // 1024**(steps - 1)
    tenth = ((before % 1024) * 10 + 512) // 1024
    whole = v // 1024**steps
    if tenth == 10: whole, tenth = whole + 1, 0
    return '%d.%d%s' % (whole, tenth, 'KMGTPEZY'[steps - 1])
for v in [)";
  for (auto v : values) py += std::to_string(v) + ",";
  // Each line also holds v divided by 1000 and by 1024, rounded half up, for str_fmt_size with
  // those bases.
  py += "]:\n    print(fmt(v), (v + 500) // 1000, (v + 512) // 1024)\n";
  std::istringstream expected(run_python(py));
  for (auto v : values) {
    std::string want, by1000, by1024;
    ASSERT_TRUE(expected >> want >> by1000 >> by1024);
    EXPECT_EQ(std::string(str_fmt_size_static(v, 0)), want) << v;
    char buf[32];
    if (v < UINT64_MAX - 512) {
      EXPECT_EQ(std::string(str_fmt_size(v, 1000, buf, sizeof buf)), v ? by1000 : "0") << v;
      EXPECT_EQ(std::string(str_fmt_size(v, 1024, buf, sizeof buf)), v ? by1024 : "0") << v;
    }
  }
  EXPECT_STREQ(str_fmt_size_static(1048575, 0), "1024.0K");
  // With base 1000 the halfway value rounds up: 1499 gives "1" and 1500 gives "2".
  EXPECT_STREQ(str_fmt_size_static(1499, 1000), "1");
  EXPECT_STREQ(str_fmt_size_static(1500, 1000), "2");
  char small[4];
  {
    stderr_capture cap;
    // "1.5K" needs 5 bytes, so a 4-byte buffer yields an empty string.
    EXPECT_STREQ(str_fmt_size(1536, 0, small, sizeof small), "");
  }
}

TEST(StrFmt, SpeedAndSmallUnitsAgreeWithPython) {
  const std::vector<double> speeds = {0,       1,   1023.4,     1024,       1024.5, 1048576,
                                      1048577, 5e6, 1073741824, 1073741825, 3.5e9,  1e12};
  std::string py = "for v in [";
  for (double v : speeds) py += std::to_string(v) + ",";
  // Each step needs a value strictly above its threshold, so 1024 stays in bytes, as checked
  // below.
  py += R"(]:
    if v > 2**30: print('%0.3fGB/S' % (v / 2**30))
    elif v > 2**20: print('%0.2fMB/S' % (v / 2**20))
    elif v > 1024: print('%0.1fKB/S' % (v / 1024))
    else: print('%0.0fB/S' % v)
)";
  std::istringstream expected(run_python(py));
  char buf[64];
  for (double v : speeds) {
    std::string want;
    ASSERT_TRUE(expected >> want);
    EXPECT_EQ(std::string(str_fmt_speed(v, buf, sizeof buf)), want) << v;
  }
  EXPECT_STREQ(str_fmt_speed(1024, buf, sizeof buf), "1024B/S");

  const struct {
    uint64_t v;
    const char* ns;
    const char* ms;
  } rows[] = {{0, "0 ns", "0 ms"},
              {999, "999 ns", "999 ms"},
              {1000, "1.000 us", "1.000 s"},
              {999999, "999.999 us", "999.999 s"},
              {1000000, "1.000 ms", "1000.000 s"},
              {999999999, "1000.000 ms", "999999.999 s"},
              {1000000000, "1.000 s", "1000000.000 s"},
              {UINT64_MAX, "N/A", "N/A"}};
  // Values below 1000 print whole in their own unit. Larger ones print three decimals one unit up,
  // so 999999999 ns gives "1000.000 ms" with no carry. Milliseconds stop at seconds, and
  // UINT64_MAX gives "N/A".
  for (const auto& r : rows) {
    EXPECT_STREQ(str_fmt_ns(r.v, buf, sizeof buf), r.ns);
    EXPECT_STREQ(str_fmt_ms(r.v, buf, sizeof buf), r.ms);
  }
  const struct {
    uint64_t v;
    const char* want;
  } counts[] = {{0, "0 B"},        {999, "999 B"},           {1000, "1.00 Q"},      {9999, "10.00 Q"},
                {10000, "1.00 W"}, {99999999, "10000.00 W"}, {100000000, "1.00 Y"}, {123456789, "1.23 Y"}};
  // Steps fall at 1000, 10000 and 100000000, each shown with two decimals: 9999 gives "10.00 Q".
  for (const auto& c : counts) EXPECT_STREQ(str_fmt_count_cn(c.v, buf, sizeof buf), c.want);
}

TEST(StrFmt, DurationsAndClocks) {
  const struct {
    double s;
    const char* duration;
    const char* clock;
  } rows[] = {
      {0, "0.000 second", "00:00.000"},
      {1, "1.000 second", "00:01.000"},
      {1.5, "1.500 seconds", "00:01.500"},
      {2.25, "2.250 seconds", "00:02.250"},
      {59.999, "59.999 seconds", "00:59.999"},
      {60, "1 minute", "01:00.000"},
      {119, "1 minute", "01:59.000"},
      {120, "2 minutes", "02:00.000"},
      {3599, "59 minutes", "59:59.000"},
      {3600, "1 hour 0.000 second", "01:00:00.000"},
      {3725.5, "1 hour 2 minutes", "01:02:05.500"},
      {7200, "2 hours 0.000 second", "02:00:00.000"},
      {86399, "23 hours 59 minutes", "23:59:59.000"},
      {86400, "1 day 0.000 second", "1_00:00:00.000"},
      {90061.5, "1 day 1 hour 1 minute", "1_01:01:01.500"},
      {172800 + 30, "2 days 30.000 seconds", "2_00:00:30.000"},
  };
  char buf[64];
  // Below a minute, durations show seconds with three decimals, singular up to 1. From a minute on
  // the seconds are dropped, but they return as "0.000 second" after a whole hour or day. The
  // clock adds hours from one hour and a "days_" prefix from one day.
  for (const auto& r : rows) {
    EXPECT_STREQ(str_fmt_duration(r.s, buf, sizeof buf), r.duration) << r.s;
    EXPECT_STREQ(str_fmt_clock(r.s, buf, sizeof buf), r.clock) << r.s;
  }
  strcpy(buf, "kept");
  // A negative duration leaves the buffer as it was, while the clock writes "00:00".
  EXPECT_STREQ(str_fmt_duration(-1, buf, sizeof buf), "kept");
  EXPECT_STREQ(str_fmt_clock(-1, buf, sizeof buf), "00:00");

  const struct {
    uint64_t h;
    const char* want;
  } hours[] = {{0, "0 hour "},           {1, "1 hour "},
               {2, "2 hours "},          {24, "1 day 0 hour "},
               {49, "2 days 1 hour "},   {720, "1 month 0 hour "},
               {8760, "1 year 0 hour "}, {8760 * 2 + 720 + 25, "2 years 1 month 1 day 1 hour "}};
  // A day is 24 hours, a month 720 and a year 8760. Zero-valued larger units are skipped while the
  // hour is always shown, and each part ends with a blank.
  for (const auto& r : hours) EXPECT_STREQ(str_fmt_hours(r.h, buf, sizeof buf), r.want);
}

}  // namespace

/*
 * Checks the time formatting and parsing calls with TZ forced to UTC, so the local and UTC forms
 * must give identical text. Each of the OS_TIME_FORMS layouts is compared line by line with
 * Python's datetime for instants on both sides of the 32-bit second limit. Parsing is tried on
 * good, short and malformed texts. The date-by-name, elapsed-text and packed-date helpers are
 * checked by order and range.
 */
#include "libpal/os/os_timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {
struct TzUtc : testing::Test {
  void SetUp() override {
    // With TZ=UTC and tzset, local time equals UTC for every test using this fixture.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Instants before and after 2038, each with a fraction that shows
// truncation.
const std::vector<std::pair<int64_t, uint32_t>> kInstants = {
    {0, 0},          {1797253509, 123456789}, {2147483647, 999999999},
    {2147483648, 1}, {4102444799, 500000},    {32503680000, 7}};
}  // namespace

TEST_F(TzUtc, NineFormsAgreeWithPythonDatetime) {
  // The forms in index order are: date-time; with ms, µs and ns; time; time with ms; compact;
  // compact with ms; compact with µs. For ns 123456789 the fractions are .123, .123456 and
  // .123456789.
  std::string code =
      "import datetime\n"
      "def fmt(s, ns, f):\n"
      "    d = datetime.datetime.fromtimestamp(s, datetime.timezone.utc)\n"
      "    date = d.strftime('%Y-%m-%d %H:%M:%S')\n"
      "    compact = d.strftime('%Y%m%d%H%M%S')\n"
      "    return [date, date + '.%03d' % (ns // 1000000), date + '.%06d' % (ns // 1000), date + '.%09d' % "
      "ns,\n"
      "            d.strftime('%H:%M:%S'), d.strftime('%H:%M:%S') + '.%03d' % (ns // 1000000), compact,\n"
      "            compact + '%03d' % (ns // 1000000), compact + '%06d' % (ns // 1000)][f]\n";
  // One print per instant and form, in the same nested order the loop below reads the lines back.
  for (const auto& [s, ns] : kInstants)
    for (int f = 0; f < OS_TIME_FORMS; ++f)
      code +=
          "print(fmt(" + std::to_string(s) + ", " + std::to_string(ns) + ", " + std::to_string(f) + "))\n";
  std::istringstream in(run_python(code));
  for (const auto& [s, ns] : kInstants) {
    for (int f = 0; f < OS_TIME_FORMS; ++f) {
      std::string want;
      std::getline(in, want);
      const os_timespec t{s, ns};
      char out[64];
      EXPECT_EQ(std::string(os_time_fmt_utc(&t, f, out, sizeof out)), want) << s << " form " << f;
      EXPECT_EQ(std::string(os_time_fmt_local(&t, f, out, sizeof out)), want) << s << " form " << f;
    }
  }
}

TEST_F(TzUtc, UnknownFormLogsAndLeavesTheBuffer) {
  char out[64] = "kept";
  const os_timespec t{1, 0};
  stderr_capture cap;
  struct tm tm {};
  os_get_time_type2(&tm, 0, 9, out, sizeof out);
  EXPECT_STREQ(out, "kept");
  EXPECT_NE(cap.text().find("invalid type=9"), std::string::npos);
  (void)t;
}

TEST_F(TzUtc, ParsesBothReadableFormsAfter2038) {
  // Both forms give the same second, 1764257400. The number after the text picks the form: 6 is
  // compact, 0 has separators.
  EXPECT_EQ(os_time_parse_local("20251127153000", 6), 1764257400);
  EXPECT_EQ(os_time_parse_utc("2025-11-27 15:30:00", 0), 1764257400);
  EXPECT_EQ(os_time_parse_default("2100-01-01 00:00:00"), 4102444800);
  EXPECT_EQ(os_time_parse_utc("21000101000000", 6), 4102444800);
  // Short or malformed texts do not parse, and no read runs past the end.
  const std::pair<const char*, int> bad[] = {
      {"2025112715300", 6}, {"20251127x53000", 6}, {"", 6}, {"", 0}, {"2025-11-27", 0}};
  for (const auto& [text, form] : bad) EXPECT_EQ(os_time_parse_utc(text, form), 0) << text;
  struct tm tm {};
  // Form 3 does not accept the plain date-time text, so the call gives -1.
  EXPECT_EQ(os_time_parse_tm("2025-11-27 15:30:00", 3, &tm), -1);
}

TEST_F(TzUtc, SecondsTextsAndDateNames) {
  char out[32];
  EXPECT_STREQ(os_time_fmt_sec(4102444800, out, sizeof out), "2100-01-01 00:00:00");
  EXPECT_STREQ(os_time_fmt_sec_tls(0), "1970-01-01 00:00:00");
  const std::string today = run_python(
      "import datetime\nprint(datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d'), end='')\n");
  char d[16] = "unchanged";
  // An unknown name leaves the buffer as it was and returns it.
  EXPECT_STREQ(os_get_date_by_name("yesterday", d, sizeof d), "unchanged");
  EXPECT_EQ(std::string(os_get_date_by_name("today", d, sizeof d)), today);
  os_get_date_by_name("last_week", d, sizeof d);
  // YYYY-MM-DD text sorts in date order, so a date a week back compares less than today.
  EXPECT_LT(std::string(d), today);
}

TEST(OsTimeFmt, ElapsedTextAndPackedDate) {
  char out[32];
  // The start lies 2.5 s back and the text is made at once, so it begins "2.5".
  os_time_elapsed_text(os_time_us() - 2500000, out, sizeof out);
  EXPECT_EQ(std::string(out).substr(0, 3), "2.5");
  const uint32_t p = os_date_packed();
  EXPECT_GE(p >> 16, 126u);
  EXPECT_LT((p >> 8) & 0xff, 12u);
}

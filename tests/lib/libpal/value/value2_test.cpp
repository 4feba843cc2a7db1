/*
 * Exercises the value2 number parser str_parse_all_number_imp and its helpers. Parsed values are
 * checked against python's own integer and float parsing, result types against each literal's
 * magnitude and suffix, and bad input against a zeroed VAL2_U64 result. show turns a value2 into
 * text by its type tag, printing doubles as C hexadecimal floats, so each comparison is a string
 * comparison.
 */
#include "libpal/value/value2.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// Prints the union member selected by the type tag; any other tag, such as a string, gives "?",
// which never equals a python line.
std::string show(const value2& v) {
  char b[64];
  switch (v.type) {
    case VAL2_I32: snprintf(b, sizeof b, "%d", v.v.i32); break;
    case VAL2_U32: snprintf(b, sizeof b, "%u", v.v.u32); break;
    case VAL2_I64: snprintf(b, sizeof b, "%" PRId64, v.v.i64); break;
    case VAL2_U64: snprintf(b, sizeof b, "%" PRIu64, v.v.u64); break;
    case VAL2_DOUBLE: snprintf(b, sizeof b, "%a", v.v.d); break;
    default: return "?";
  }
  return b;
}

// Integers against python's int(text, base) (with C's octal leading zero
// and suffixes removed by the table), doubles against float() and
// float.fromhex, printed as hexadecimal floats.
TEST(value2, NumbersMatchPython) {
  struct row {
    const char* text;
    int base;
    const char* py;  // python expression
  };
  const row rows[] = {
      {"0x1F", 0, "int('1F',16)"},
      {"0x1FU", 0, "int('1F',16)"},
      {"1LL", 0, "1"},
      {"4294967296", 0, "4294967296"},
      {"18446744073709551615", 0, "18446744073709551615"},
      {"010", 10, "int('10',8)"},
      {"0b1011", 0, "int('1011',2)"},
      {"-5", 0, "-5"},
      {"  42  ", 0, "42"},
      {"-2147483648", 0, "-2147483648"},
      {"-2147483649", 0, "-2147483649"},
      {"-9223372036854775808", 0, "-9223372036854775808"},
      {"ff", 16, "0xff"},
      {"1e3", 10, "float('1e3').hex()"},
      {"0.5", 10, "float('0.5').hex()"},
      {"0b12", 0, "1"},
      {"017", 0, "int('17',8)"},
      {"010.1p1", 0, "float.fromhex('0x2.8p1').hex()"},
      {"0.25", 10, "float('0.25').hex()"},
      {"3.14159e-2", 0, "float('3.14159e-2').hex()"},
      {"0x1p4", 0, "float.fromhex('0x1p4').hex()"},
      {"0x1.8p-3", 0, "float.fromhex('0x1.8p-3').hex()"},
      {"0x1.fffffffffffff8p0", 0, "float.fromhex('0x1.fffffffffffff8p0').hex()"},
      {"-0xA.Bp2", 0, "float.fromhex('-0xA.Bp2').hex()"},
      {"0b1.1p2", 0, "float.fromhex('0x1.8p2').hex()"},
  };
  std::ostringstream code;
  code << "vals=[";
  for (const row& r : rows) code << r.py << ",";
  // Every entry prints exactly one line, in table order, so the reply is read back line by line
  // against the rows.
  code << "]\nfor v in vals:\n  print(v if isinstance(v,int) else v.replace('0x1.0p','0x1p'))\n";
  std::istringstream want(run_python(code.str()));
  for (const row& r : rows) {
    std::string w;
    std::getline(want, w);
    value2 v{};
    // A leading 0 is read as octal even with base 10 ("010" gives 8, as the table's python shows),
    // and "0b12" stops at the 2, giving 1.
    str_parse_all_number_imp(&v, r.text, r.base, 0);
    std::string got = show(v);
    if (v.type == VAL2_DOUBLE) {
      // Both print the shortest normalised form; python writes "0x1.8000000000000p+2".
      w = run_python("print(float.fromhex('" + w + "').hex())");
      w.pop_back();
      got = run_python("print(float.fromhex('" + got + "').hex())");
      got.pop_back();
    }
    EXPECT_EQ(got, w) << r.text;
  }
}

TEST(value2, TypesFollowMagnitudeAndSuffix) {
  struct row {
    const char* text;
    int32_t type;
  };
  // 2147483648 is above INT32_MAX but fits in 32 unsigned bits, so it is U32; 4294967296 needs 64
  // bits and, with no suffix, becomes I64; one L keeps I32, while LL forces I64.
  const row rows[] = {{"0x1F", VAL2_I32},         {"0x1FU", VAL2_U32}, {"1LL", VAL2_I64},     {"1L", VAL2_I32},
                      {"4294967296", VAL2_I64},   {"2147483648", VAL2_U32}, {"1ULL", VAL2_U64},
                      {"18446744073709551615", VAL2_U64}, {"-2147483648", VAL2_I32}, {"-2147483649", VAL2_I64},
                      {"1e3", VAL2_DOUBLE}};
  for (const row& r : rows) {
    value2 v{};
    EXPECT_EQ(str_parse_all_number_imp(&v, r.text, 0, 0)->type, r.type) << r.text;
  }
}

TEST(value2, ErrorsGiveZero) {
  const char* bad[] = {"18446744073709551616", "09", "1e", "0x1.8", "1ULU", "1LLL", "", "-", "0x1.g"};
  for (const char* t : bad) {
    value2 v{};
    // Seeding a non-zero I32 shows that a failed parse overwrites the value with U64 zero rather
    // than leaving it as it was.
    v.type = VAL2_I32;
    v.v.i32 = 7;
    str_parse_all_number_imp(&v, t, 10, 0);
    EXPECT_EQ(v.type, VAL2_U64) << t;
    EXPECT_EQ(v.v.u64, 0u) << t;
  }
  stderr_capture cap;
  value2 v{};
  // A last argument of 1 makes the parser print the reason, headed by the input in brackets.
  str_parse_all_number_imp(&v, "1e", 10, 1);
  EXPECT_NE(cap.text().find("[1e] exponent digits"), std::string::npos);
}

// Base 0 reads a leading 0 as octal: a fraction after it is read as binary
// and needs a 'p' exponent, as in base 2 and 16.
TEST(value2, LeadingZeroFractionNeedsABinaryExponent) {
  // A bare "p" counts as a binary exponent but has no digits, so that row's message names the
  // exponent digits.
  const struct {
    const char* text;
    const char* message;
  } rows[] = {{"010.5", "[010.5] exponent"}, {"0.5", "[0.5] exponent"}, {"01.1", "[01.1] exponent"},
              {"01.1p", "[01.1p] exponent digits"}};
  for (const auto& r : rows) {
    stderr_capture cap;
    value2 v{};
    str_parse_all_number_imp(&v, r.text, 0, 1);
    EXPECT_EQ(v.type, VAL2_U64) << r.text;
    EXPECT_EQ(v.v.u64, 0u) << r.text;
    EXPECT_NE(cap.text().find(r.message), std::string::npos) << r.text << ": " << cap.text();
  }
}

TEST(value2, Conversions) {
  EXPECT_EQ(str_num_get_u64("0x10"), 16u);
  EXPECT_EQ(str_num_get_i64("-7"), -7);
  EXPECT_DOUBLE_EQ(str_num_get_double("2.5"), 2.5);
  EXPECT_EQ(str_num_get_hex_u64("ff"), 255u);
  // Negating an unsigned 1 wraps within 32 bits to 0xffffffff and still reports success.
  value2 v{VAL2_U32, {}};
  v.v.u32 = 1;
  EXPECT_EQ(value2_minus(&v), 0);
  EXPECT_EQ(v.v.u32, 0xffffffffu);
  value2 i{VAL2_INT, {}};
  EXPECT_EQ(value2_set_str(&i, "12"), 0);
  char b[16];
  value2_get_str(&i, b, sizeof b);
  EXPECT_STREQ(b, "12");
  value2 s{VAL2_STR, {}};
  // A string-typed value read as u64 gives all ones.
  EXPECT_EQ(value2_get_u64(&s), static_cast<uint64_t>(-1));
}

}  // namespace

// What a rule set refuses at load (costly patterns, numbers out of range),
// values that read back as written, and reloading while others filter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/regex/regex_prog.h"

namespace {

struct one_field {
  const char* name;
  value2 v;
};

int lookup(const char* name, value2* out, void* user) {
  const auto* f = static_cast<const one_field*>(user);
  if (strcmp(name, f->name) != 0) return -1;
  *out = f->v;
  return 0;
}

one_field text(const char* name, const char* t) {
  one_field f{name, {}};
  f.v.type = VAL2_STR;
  f.v.v.str = t;
  return f;
}

one_field u64(const char* name, uint64_t n) {
  one_field f{name, {}};
  f.v.type = VAL2_U64;
  f.v.v.u64 = n;
  return f;
}

TEST(qexpr_load, CostlyPatternsAreRefusedWithTheReason) {
  const struct {
    const char* rule;
    const char* reason;  // null: accepted
  } rows[] = {
      {"msg match \"((((a{1,100}){1,100}){1,100}){1,100})\"", "regex repetitions multiply past 1000"},
      {"msg match \"(a{1,40}){1,40}\"", "regex repetitions multiply past 1000"},
      {"msg match \"x{256}\"", "regex repetition count over 255"},
      {"msg !match \"x{,300}\"", "regex repetition count over 255"},
      {"msg match \"(a{1,10}){1,100}\"", nullptr},
      {"msg match \"a{255}b{255}c{255}\"", nullptr},
      {"msg match \"[{]{99}\"", nullptr},  // a brace in brackets is no interval
      {"msg match \"(\"", "Unmatched ( or \\("},
      // "a+" compiles as "aa*": stacked quantifiers double the pattern.
      {"msg match \"a++++++++++++++++\"", "regex repetitions multiply past 1000"},
      {"msg match \"a+*+*+*+*+*+*+*+*+*+*\"", "regex repetitions multiply past 1000"},
      {"msg match \"a{1,}{1,}{1,}{1,}{1,}{1,}{1,}{1,}{1,}{1,}\"", "regex repetitions multiply past 1000"},
      {"msg match \"(x|a+)++++++++++\"", "regex repetitions multiply past 1000"},
      {"msg match \"a+++++++++\"", nullptr},
      {"msg match \"a*****?????\"", nullptr},
      {"msg match \"a+|b+|c+|d+|e+\"", nullptr},
      // Every copy counts, not only the largest part of a group.
      {"msg match \"((abcdefghijklmnopqrstuvwxyz0123456789){9}){9}{9}\"", "regex expands past 4000"},
      {"msg match \"(a{200}b{200}c{200}d{200}e{200}){5}\"", "regex expands past 4000"},
      {"msg match \"(a{255}b{255}c{255}){3}\"", nullptr},
      {"msg match \"(ab|cd){255}\"", nullptr},
  };
  for (const auto& r : rows) {
    qexpr* s = qexpr_new(nullptr);
    char err[QPARSER_ERR_SIZE];
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = qexpr_load_str(s, r.rule, err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << r.rule;
    if (r.reason) {
      EXPECT_EQ(rc, -1) << r.rule;
      EXPECT_NE(std::string(err).find(r.reason), std::string::npos) << r.rule << ": " << err;
      EXPECT_NE(std::string(err).find("1:0 [msg] value refused"), std::string::npos) << err;
    } else {
      EXPECT_EQ(rc, 0) << r.rule << ": " << err;
    }
    qexpr_free(s);
  }
  char why[128];
  EXPECT_EQ(regex_check_cost("\\{999}[a{999}]", why, sizeof why), 0);  // escaped and bracketed
  EXPECT_EQ(regex_check_cost("(ab|c{300})", why, sizeof why), -1);
  EXPECT_STREQ(why, "regex repetition count over 255");
}

TEST(qexpr_load, CompiledPatternMatchesWithAndWithoutCase) {
  qexpr* s = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  ASSERT_EQ(qexpr_load_str(s, "!msg match '^Disk [0-9]{2}$'", err), 0) << err;
  one_field a = text("msg", "disk 42"), b = text("msg", "disk 4"), c = text("msg", "Disk 42");
  // Without a context the set ignores case.
  EXPECT_EQ(qexpr_filter_drop(s, lookup, &a), 1);
  EXPECT_EQ(qexpr_filter_drop(s, lookup, &b), 0);
  EXPECT_EQ(qexpr_filter_drop(s, lookup, &c), 1);
  qexpr* copy = qexpr_new(nullptr);
  ASSERT_EQ(qexpr_copy(copy, s), 0);
  EXPECT_EQ(qexpr_filter_drop(copy, lookup, &a), 1);
  qexpr_free(copy);
  qexpr_free(s);
}

TEST(qexpr_load, NumbersOutsideSixtyFourBitsAreRefused) {
  for (const char* rule : {"sec >= 1e30", "sec < -inf", "sec == nan", "sec > 18446744073709551616.0",
                           "sec <= -9.3e18"}) {
    qexpr* s = qexpr_new(nullptr);
    char err[QPARSER_ERR_SIZE];
    EXPECT_EQ(qexpr_load_str(s, rule, err), -1) << rule;
    EXPECT_NE(std::string(err).find("number out of range"), std::string::npos) << rule << ": " << err;
    qexpr_free(s);
  }
  qexpr* s = qexpr_new(nullptr);
  EXPECT_EQ(qexpr_add_rules(s, 1, "sec", ">=", "1e30", 0), QEXPR_REFUSED);
  EXPECT_STREQ(qexpr_refusal(s), "number out of range");
  char err[QPARSER_ERR_SIZE];
  ASSERT_EQ(qexpr_load_str(s, "sec >= 1e18\nmsg find 1e30", err), 0) << err;
  one_field big = u64("sec", 2000000000000000000ull), small = u64("sec", 5);
  EXPECT_EQ(qexpr_filter_drop(s, lookup, &big), 0);
  EXPECT_EQ(qexpr_filter_drop(s, lookup, &small), 1);
  qexpr_free(s);
}

// The writer escapes each quote as four characters; the 255-byte limit is
// the decoded value's, so what it writes reads back.
TEST(qexpr_load, WrittenValuesReadBack) {
  const std::string quotes(70, '"');
  char* q = qparser_quote_value(quotes.c_str(), 0, '"');
  ASSERT_NE(q, nullptr);
  const std::string rule = std::string("msg == ") + q;
  os_free(q);
  qexpr* s = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  ASSERT_EQ(qexpr_load_str(s, rule.c_str(), err), 0) << err;
  one_field f = text("msg", quotes.c_str());
  EXPECT_EQ(qexpr_filter_drop(s, lookup, &f), 0);
  qexpr_free(s);
  // Decoded, a value still holds at most 255 bytes.
  std::string esc;
  for (int i = 0; i < 256; ++i) esc += "\\x41";
  EXPECT_EQ(qparser_check(("a == " + esc).c_str(), err), -1);
  EXPECT_NE(std::string(err).find("value longer than 255 bytes"), std::string::npos) << err;
  EXPECT_EQ(qparser_check(("a == " + esc.substr(4)).c_str(), err), 0) << err;
}

// A variable that expands past what a statement holds would be written back
// as a rule that no longer reads: such a rule is refused at load, and one
// that fits reads back as the same rule.
TEST(qexpr_load, ExpandedValuesFitWhatTheDumpWrites) {
  std::string dollars;
  for (int i = 0; i < 100; ++i) dollars += "$8";  // each unknown one stays as "${8}"
  qexpr* s = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  ASSERT_EQ(qexpr_load_str(s, "msg == x", err), 0) << err;
  EXPECT_EQ(qexpr_load_str(s, ("msg == \"" + dollars + "\"").c_str(), err), -1);
  EXPECT_NE(std::string(err).find("1:0 [msg] value refused: value longer than 255 bytes once its variables are "
                                  "expanded"),
            std::string::npos)
      << err;
  EXPECT_EQ(qexpr_main_count(s), 1);  // the rules before stay
  EXPECT_EQ(qexpr_add_rules(s, 1, "msg", "==", dollars.c_str(), 0), QEXPR_REFUSED);

  ASSERT_EQ(qexpr_load_str(s, ("msg == \"" + dollars.substr(0, 120) + "\"").c_str(), err), 0) << err;
  char* dump = qexpr_dump_rules_str(s);
  ASSERT_NE(dump, nullptr);
  qexpr* back = qexpr_new(nullptr);
  EXPECT_EQ(qexpr_load_str(back, dump, err), 0) << dump << ": " << err;
  EXPECT_EQ(qexpr_crc64(back), qexpr_crc64(s)) << dump;
  const std::string xs(240, 'x');
  one_field f = text("msg", xs.c_str());
  std::string braces;
  for (int i = 0; i < 60; ++i) braces += "${8}";
  one_field g = text("msg", braces.c_str());
  EXPECT_EQ(qexpr_filter_drop(back, lookup, &f), 1);
  EXPECT_EQ(qexpr_filter_drop(back, lookup, &g), 0);
  os_free(dump);
  qexpr_free(back);
  qexpr_free(s);
}

// One thread reloads the rules while others filter: every verdict is one
// of the two rule sets', and nothing is freed under a filtering thread.
TEST(qexpr_load, ReloadWhileOtherThreadsFilter) {
  qexpr* s = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  const char* keep_a = "msg match '^a+$'";
  const char* keep_b = "msg match '^b+$'";
  ASSERT_EQ(qexpr_load_str(s, keep_a, err), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, evaluated{0};
  std::vector<std::thread> filters;
  for (int t = 0; t < 3; ++t) {
    filters.emplace_back([&] {
      one_field a = text("msg", "aaa"), b = text("msg", "bbb");
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        const int da = qexpr_filter_drop(s, lookup, &a);
        const int db = qexpr_filter_drop(s, lookup, &b);
        if (da < 0 || db < 0 || da > 1 || db > 1) bad++;
        evaluated++;
      }
    });
  }
  for (int i = 0; i < 300; ++i) ASSERT_EQ(qexpr_load_str(s, i % 2 ? keep_a : keep_b, err), 0) << err;
  stop = true;
  for (auto& t : filters) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(evaluated.load(), 0);
  qexpr_free(s);
}

}  // namespace

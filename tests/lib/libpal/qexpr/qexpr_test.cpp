/*
 * Tests the qexpr rule engine and its parser. Each case loads rule text into a fresh qexpr and
 * asks qexpr_filter_drop whether a record is dropped; the engine reads field values back through
 * the lookup callback. A record is two maps, and lookup turns a field name into a typed value2.
 * The drop helper wraps the new, load, filter and free sequence that the other tests also follow.
 * Further tests check parser error texts, length limits, dump and reload, copy, one-level include
 * and the string operator on its own.
 */
#include "libpal/qexpr/qexpr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/qexpr/qparser.h"

namespace {

struct record {
  std::map<std::string, std::string> texts;
  std::map<std::string, uint32_t> bytes;  // u8 fields
};

// Called by the engine with the record as the user pointer. Text fields are searched before u8
// fields, so a name present in both maps is answered as text. Returns 0 with out filled, or -1
// when neither map holds the name.
int lookup(const char* name, value2* out, void* user) {
  const record* r = static_cast<const record*>(user);
  if (auto it = r->texts.find(name); it != r->texts.end()) {
    out->type = VAL2_STR;
    // The pointer refers into the map's string, so it is valid only while the record lives.
    out->v.str = it->second.c_str();
    return 0;
  }
  if (auto it = r->bytes.find(name); it != r->bytes.end()) {
    out->type = VAL2_U8;
    // The u8 value is stored in the 32-bit slot; the "level == 261" row shows that 261 is not cut
    // down to 5 when compared.
    out->v.u32 = it->second;
    return 0;
  }
  return -1;
}

record rec(const char* tag, const char* msg, uint32_t level) { return {{{"tag", tag}, {"msg", msg}}, {{"level", level}}}; }

// Loads with no context, so case is ignored (see the startswith DD row). The const_cast is only
// needed because the callback takes void*; lookup only reads. Returns 1 for dropped and 0 for
// kept.
int drop(const char* rules, const record& r) {
  qexpr* s = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  EXPECT_EQ(qexpr_load_str(s, rules, err), 0) << rules << ": " << err;
  const int d = qexpr_filter_drop(s, lookup, const_cast<record*>(&r));
  qexpr_free(s);
  return d;
}

// Without a mode a record is kept when any line matches; under "@rule_mode and" every line must
// match, so neither net nor bsv passes both. Empty rules drop everything. A leading '!' inverts a
// line, ';' separates rules and '#' ends one, and an unknown field does not stop a later line from
// keeping the record.
TEST(qexpr, KeepDropTable) {
  struct row {
    const char* rules;
    record r;
    int drop;
  };
  const row rows[] = {
      {"tag == bsv\ntag == net", rec("net", "", 6), 0},
      {"tag == bsv\ntag == net", rec("dd", "", 6), 1},
      {"@rule_mode and\ntag == bsv\ntag == net", rec("net", "", 6), 1},
      {"@rule_mode and\ntag == bsv\ntag == net", rec("bsv", "", 6), 1},
      {"!msg find error", rec("dd", "an error here", 6), 1},
      {"!msg find error", rec("dd", "all fine", 6), 0},
      {"", rec("dd", "x", 6), 1},
      {"level<=4", rec("dd", "x", 3), 0},
      {"level<=4", rec("dd", "x", 6), 1},
      {"level == 261", rec("dd", "x", 5), 1},  // no cut to the field's width
      {"level == 0x5", rec("dd", "x", 5), 0},
      {"level findhex 05", rec("dd", "x", 5), 0},
      {"tag glob dd_*|net", rec("dd_a", "x", 6), 0},
      {"tag glob dd_*|net", rec("pal", "x", 6), 1},
      {"msg match '^disk [0-9]+$'", rec("dd", "disk 42", 6), 0},
      {"msg match '^disk [0-9]+$'", rec("dd", "disk 4x", 6), 1},
      {"tag startswith DD", rec("dd_a", "x", 6), 0},  // ignore case is on without a context
      {"tag endswith _a", rec("dd_a", "x", 6), 0},
      {"msg gfind disk", rec("dd", "a disk!", 6), 0},
      {"msg gfind disk", rec("dd", "disks", 6), 1},
      {"msg !find x", rec("dd", "abc", 6), 0},
      {"~ ! tag == net\ntag == dd", rec("net", "x", 6), 1},
      {"tag == dd; msg find a # comment", rec("pal", "abc", 6), 0},
      {"nosuch == 1\ntag == dd", rec("dd", "", 6), 0},
  };
  for (const row& r : rows) EXPECT_EQ(drop(r.rules, r.r), r.drop) << r.rules;
}

TEST(qexpr, ParserEdgeCases) {
  char err[QPARSER_ERR_SIZE];
  // qparser_format normalises spacing: a leading blank, blanks around the operator and a trailing
  // newline. The result is heap text freed with os_free.
  char* f = qparser_format("level>=3", err);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f, " level >= 3\n");
  os_free(f);
  // An operator glued to its value is read as one unknown opcode. Error texts begin with
  // line:column, counting lines from 1.
  EXPECT_EQ(qparser_check("name!=x 1", err), -1);
  EXPECT_STREQ(err, "1:0 opcode=[!=x] Unsupported");
  EXPECT_EQ(qparser_check("name != x", err), 0);
  EXPECT_EQ(qparser_check("a == 'x y'", err), 0);
  // Two unquoted words as a value are a syntax error at column 8, where the second word starts.
  EXPECT_EQ(qparser_check("a == x y", err), -1);
  EXPECT_STREQ(err, "1:8 [y-0x79] syntax error=6");
  EXPECT_EQ(qparser_check("'skipped\nacross lines' a == b", err), 0);
  EXPECT_EQ(qparser_check("# c; a == b", err), 0);
  EXPECT_EQ(qparser_check("a\n b ==", err), -1);
  EXPECT_EQ(qparser_check("a == b\nc !=", err), -1);
  // The unfinished rule is reported on its own line, 2, even after a valid first line.
  EXPECT_STREQ(err, "2:0 mode=4 Incomplete expression error");
  EXPECT_EQ(qparser_check("1a == b", err), -1);
  EXPECT_STREQ(err, "1:1 [1-0x31] error: Var must start with letter or underscore");
  EXPECT_EQ(qparser_check("~ %a == b", err), -1);
  EXPECT_NE(std::string(err).find("ban_cmd character cannot appear"), std::string::npos);
}

// A 300-character name is rejected at column 256. For values, 255 characters pass and 300 fail
// with a "value longer" message.
TEST(qexpr, LongNamesAndValuesAreErrors) {
  char err[QPARSER_ERR_SIZE];
  const std::string name(300, 'n'), value(300, 'v');
  EXPECT_EQ(qparser_check((name + " == x").c_str(), err), -1);
  EXPECT_NE(std::string(err).find("1:256"), std::string::npos) << err;
  EXPECT_EQ(qparser_check(("a == " + value).c_str(), err), -1);
  EXPECT_NE(std::string(err).find("value longer"), std::string::npos) << err;
  EXPECT_EQ(qparser_check(("a == " + std::string(255, 'v')).c_str(), err), 0);
}

TEST(qexpr, DumpReloadsToTheSameRules) {
  // Set before loading, because expansion happens at load: the dump shows the unquoted ${...}
  // already replaced while the quoted one stays literal.
  setenv("QEXPR_TEST_VAR", "expanded", 1);
  qexpr* s = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  ASSERT_EQ(qexpr_load_str(s, "@rule_mode and\n~ ! tag == net\nmsg find 'lit ${QEXPR_TEST_VAR}'\n"
                              "msg != \"a b\"\nmsg find ${QEXPR_TEST_VAR}\n", err), 0) << err;
  char* d = qexpr_dump_rules_str(s);
  // The dump writes a mode comment, then main, include and end section markers, with each rule
  // indented by one blank unless it starts with a marker such as '@' or '~'.
  EXPECT_STREQ(d,
               "# rule_mode=and\n#main----------------------\n@ rule_mode and\n~ ! tag == net\n"
               " msg find 'lit ${QEXPR_TEST_VAR}'\n msg != \"a b\"\n msg find expanded\n"
               "#include-------------------\n#end-----------------------\n");
  qexpr* t = qexpr_new(nullptr);
  // Reloading the dump must reproduce the same dump and the same crc64, so dump and load are
  // inverses for these rules.
  ASSERT_EQ(qexpr_load_str(t, d, err), 0) << err;
  char* d2 = qexpr_dump_rules_str(t);
  EXPECT_STREQ(d, d2);
  EXPECT_EQ(qexpr_crc64(s), qexpr_crc64(t));
  os_free(d);
  os_free(d2);
  qexpr_free(s);
  qexpr_free(t);
}

TEST(qexpr, RuleCountIsNotEightBits) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "tag == t" + std::to_string(i) + "\n";
  qexpr* s = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  ASSERT_EQ(qexpr_load_str(s, text.c_str(), err), 0);
  // All 200 rules must be counted by load and also by qexpr_copy, which takes the destination
  // first and the source second.
  EXPECT_EQ(qexpr_main_count(s), 200);
  EXPECT_EQ(qexpr_has_rules(s), 1);
  qexpr* c = qexpr_new(nullptr);
  ASSERT_EQ(qexpr_copy(c, s), 0);
  EXPECT_EQ(qexpr_main_count(c), 200);
  qexpr_free(s);
  qexpr_free(c);
}

TEST(qexpr, IncludeOneLevel) {
  char tmpl[] = "/tmp/qexpr_incXXXXXX";
  // mkstemp replaces the XXXXXX and opens the file; fdopen gives a FILE to write the rule into.
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  FILE* fp = fdopen(fd, "w");
  fputs("tag == inc\n", fp);
  fclose(fp);
  char tmpl2[] = "/tmp/qexpr_inc2XXXXXX";
  const int fd2 = mkstemp(tmpl2);
  FILE* fp2 = fdopen(fd2, "w");
  // The second file only includes the first, so loading it would need two levels of include.
  fprintf(fp2, "@include %s\n", tmpl);
  fclose(fp2);

  qexpr* s = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  ASSERT_EQ(qexpr_load_str(s, (std::string("tag == main\n@include ") + tmpl).c_str(), err), 0) << err;
  record r = rec("inc", "", 6);
  // The included rule tag == inc matches, so the record is kept.
  EXPECT_EQ(qexpr_filter_drop(s, lookup, &r), 0);
  EXPECT_EQ(qexpr_load_str(s, (std::string("@include ") + tmpl2).c_str(), err), -1);
  EXPECT_STREQ(err, "Only one level of include is supported");
  // A failed load leaves the rules of the last successful load in force.
  EXPECT_EQ(qexpr_filter_drop(s, lookup, &r), 0);  // the previous rules stay
  // An unknown rule_mode, an unknown @ command and a missing include file each make the load fail.
  EXPECT_EQ(qexpr_load_str(s, "@rule_mode xor", err), -1);
  EXPECT_EQ(qexpr_load_str(s, "@bogus 1", err), -1);
  EXPECT_STREQ(err, "unsupprot cmd [bogus] error");
  EXPECT_EQ(qexpr_load_str(s, "@include /nonexistent/x", err), -1);
  qexpr_free(s);
  unlink(tmpl);
  unlink(tmpl2);
}

TEST(qexpr, OperateStr) {
  // The fourth argument switches case folding: the same pair gives 1 with it and 0 without. An
  // unknown operator code such as 99 gives 0.
  EXPECT_EQ(expr_operate_str("Hello", "hello", 2, 1, 0), 1);
  EXPECT_EQ(expr_operate_str("Hello", "hello", 2, 0, 0), 0);
  EXPECT_EQ(expr_operate_str("abc", "abd", 6, 0, 0), 1);
  EXPECT_EQ(expr_operate_str("abc", "x", 99, 0, 0), 0);
}

}  // namespace

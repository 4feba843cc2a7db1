/*
 * Tests the INI dictionary and parser: the hashed key store, parsing text into entries named
 * "section" or "section TAB key", typed reads, the per-thread fault callback, and the writer that
 * turns a dictionary back into text. Dictionaries are held in dict_ptr, so dictionary_destroy runs
 * on scope exit; written renders one through ini_write_text into a str_buf and returns its bytes,
 * and val reads a value with "<absent>" as the default. Many tests parse, write and parse again to
 * check that text and entries come back unchanged, and the writer tests show which names and
 * values are refused rather than written in a form that would read back differently.
 */
#include "libconf/ini/iniparser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../pl_env.h"
#include "libpal/string/str_buf.h"
#include "libpal/vfile/zqfile_stream.h"
#include "support/test_util.h"

namespace {

// Destroys a dictionary through the library so unique_ptr can own it.
struct dict_deleter {
  void operator()(dictionary* d) const { dictionary_destroy(d); }
};
using dict_ptr = std::unique_ptr<dictionary, dict_deleter>;

dict_ptr parse(const std::string& text) { return dict_ptr(ini_parse_text(text.c_str())); }

// Expects the write to succeed; a buffer with no data gives an empty string, and the buffer is
// freed before returning.
std::string written(const dictionary* d) {
  str_buf* b = str_buf_new();
  EXPECT_EQ(ini_write_text(d, b), 0);
  std::string s = b->data ? std::string(b->data, b->len) : "";
  str_buf_free(b);
  return s;
}

// The "<absent>" default lets string comparisons tell a missing entry from an empty value.
const char* val(const dictionary* d, const char* key) { return ini_value_str(d, key, "<absent>"); }

TEST(Dictionary, HashIsOneAtATime) {
  // Reference values of the one-at-a-time hash.
  EXPECT_EQ(dictionary_key_hash(""), 0u);
  EXPECT_EQ(dictionary_key_hash("a"), 0xca2e9442u);
  EXPECT_EQ(dictionary_key_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
}

TEST(Dictionary, StoreReplaceRemoveAndSlotReuse) {
  // A request for 3 slots still gives 128.
  dict_ptr d(dictionary_create(3));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 128);
  // A null dictionary or a null key is refused with -1.
  EXPECT_EQ(dictionary_store(nullptr, "k", "v", nullptr), -1);
  EXPECT_EQ(dictionary_store(d.get(), nullptr, "v", nullptr), -1);
  EXPECT_EQ(dictionary_store(d.get(), "a", "1", "# c\n"), 0);
  // Storing an existing key replaces the value, while the comment given on the first store stays.
  EXPECT_EQ(dictionary_store(d.get(), "a", "2", "# other\n"), 0);
  EXPECT_STREQ(dictionary_lookup(d.get(), "a", nullptr), "2");
  EXPECT_STREQ(dictionary_lookup_comment(d.get(), "a"), "# c\n");  // comment kept
  const char* def = "def";
  EXPECT_EQ(dictionary_lookup(d.get(), "A", def), def);  // case-sensitive, default itself
  EXPECT_EQ(dictionary_remove(d.get(), "zz"), -1);
  // Growth past the initial slots keeps every entry.
  for (int i = 0; i < 300; i++) ASSERT_EQ(dictionary_store_value(d.get(), std::to_string(i).c_str(), "x"), 0);
  // 300 new keys plus a make 301 entries, and the table has grown to 512 slots.
  EXPECT_EQ(d->n, 301);
  EXPECT_EQ(d->size, 512);
  EXPECT_STREQ(dictionary_lookup(d.get(), "299", nullptr), "x");
  // A new entry takes the first free slot at or after n.
  dict_ptr e(dictionary_create(0));
  for (const char* k : {"k0", "k1", "k2", "k3"}) dictionary_store_value(e.get(), k, "v");
  EXPECT_EQ(dictionary_remove(e.get(), "k1"), 0);
  dictionary_store_value(e.get(), "new", "v");  // n = 3, slot 3 used -> slot 4
  EXPECT_STREQ(e->key[4], "new");
  // Slot 1, freed by the remove, stays empty rather than being reused.
  EXPECT_EQ(e->key[1], nullptr);
}

TEST(Dictionary, RemoveAndRenameSection) {
  dict_ptr d = parse("[a]\nx=1\ny=2\n[ab]\nz=3\n[b]\nw=4\n");
  // A rename onto an existing section returns -1 and leaves a's entries in place, while a missing
  // source returns -2.
  EXPECT_EQ(dictionary_secrename(d.get(), "a", "b"), -1);  // exists: refused, nothing changed
  EXPECT_STREQ(val(d.get(), "a\tx"), "1");
  EXPECT_EQ(dictionary_secrename(d.get(), "none", "c"), -2);
  // Renaming a to c moves the section entry and every "a TAB key" entry to "c TAB key".
  EXPECT_EQ(dictionary_secrename(d.get(), "a", "c"), 0);
  EXPECT_STREQ(val(d.get(), "c\tx"), "1");
  EXPECT_STREQ(val(d.get(), "ab\tz"), "3");  // a prefix is not the section
  EXPECT_FALSE(ini_has_entry(d.get(), "a"));
  // Removing drops the section and its keys; the second call finds nothing and returns -2.
  EXPECT_EQ(dictionary_remove_section(d.get(), "c"), 0);
  EXPECT_EQ(dictionary_remove_section(d.get(), "c"), -2);
  // The sections left are numbered from 0 in their order, and an index past the end gives null.
  EXPECT_EQ(ini_section_count(d.get()), 2);
  EXPECT_STREQ(ini_section_name(d.get(), 0), "ab");
  EXPECT_STREQ(ini_section_name(d.get(), 1), "b");
  EXPECT_EQ(ini_section_name(d.get(), 2), nullptr);
}

// Each case parses one key line under [s]: spaces around key and value are trimmed, a whole value
// in matching quotes keeps its inner spaces, ';' and '#', an unquoted ';' or '#' starts a comment,
// quotes inside a bare value stay, and only the first '=' splits key from value.
TEST(IniParser, KeyLineForms) {
  struct {
    const char* line;
    const char* value;
  } cases[] = {
      {"k=v", "v"},
      {"k = v", "v"},
      {"  k   =   v w  ", "v w"},
      {"k = \"  spaced ; # \"", "  spaced ; # "},
      {"k = '\"dq\" ; x'", "\"dq\" ; x"},
      {"k = v ; comment", "v"},
      {"k = v # comment", "v"},
      {"k = \"\"", ""},
      {"k = ''", ""},
      {"k = ;only comment", ""},
      {"k =", ""},
      {"k=a=b", "a=b"},
      {"k = say \"hi\"", "say \"hi\""},
  };
  for (const auto& c : cases) {
    dict_ptr d = parse(std::string("[s]\n") + c.line + "\n");
    EXPECT_STREQ(val(d.get(), "s\tk"), c.value) << c.line;
  }
}

TEST(IniParser, SectionsCommentsCaseAndTrailer) {
  // Comment lines before a section, blank line included, become that section's comment; a comment
  // before a key belongs to the key, comment lines after the last entry go to d->trailer, and "bad
  // line" is skipped. "[ Net ]" is trimmed to Net with its case kept.
  dict_ptr d = parse("# head\n\n[ Net ]\n; about Port\nPort=80\nbad line\n# tail\n");
  ASSERT_TRUE(d);
  EXPECT_STREQ(dictionary_lookup_comment(d.get(), "Net"), "# head\n\n");
  EXPECT_STREQ(val(d.get(), "Net\tPort"), "80");
  EXPECT_STREQ(dictionary_lookup_comment(d.get(), "Net\tPort"), "; about Port\n");
  EXPECT_STREQ(d->trailer, "# tail\n");
  EXPECT_EQ(ini_value_int(d.get(), "Net\tPort", 0), 80);
  // ini_section_keys fills the caller's array, here sized for the one key that
  // ini_section_key_count reports.
  const char* keys[1];
  EXPECT_EQ(ini_section_key_count(d.get(), "Net"), 1);
  EXPECT_STREQ(ini_section_keys(d.get(), "Net", keys)[0], "Port");
  // Section names are case-sensitive, so "net" has no keys.
  EXPECT_EQ(ini_section_key_count(d.get(), "net"), 0);
}

TEST(IniParser, TypedValues) {
  dict_ptr d = parse("[t]\nhex=0x1f\noct=010\ndbl=2.5\nyes=Yes\nno=false\nodd=maybe\n");
  // Integers take C prefixes: 0x1f is 31, and the leading zero makes 010 octal, so 8.
  EXPECT_EQ(ini_value_long(d.get(), "t\thex", 0), 31);
  EXPECT_EQ(ini_value_int(d.get(), "t\toct", 0), 8);
  EXPECT_EQ(ini_value_int(d.get(), "t\tnone", -4), -4);
  EXPECT_DOUBLE_EQ(ini_value_double(d.get(), "t\tdbl", 0), 2.5);
  EXPECT_EQ(ini_value_bool(d.get(), "t\tyes", -1), 1);
  EXPECT_EQ(ini_value_bool(d.get(), "t\tno", -1), 0);
  // maybe is not a boolean word, so the default -1 comes back.
  EXPECT_EQ(ini_value_bool(d.get(), "t\todd", -1), -1);
}

TEST(IniParser, LineLimitAndContinuation) {
  // A line of 1022 characters loads, while one more character before the newline fails the load;
  // the same 1023 characters load as the last line, without a newline.
  std::string ok_line = "k=" + std::string(1020, 'x');  // 1022 characters
  dict_ptr d = parse("[s]\n" + ok_line + "\nz=1\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(val(d.get(), "s\tk")).size(), 1020u);
  {
    stderr_capture cap;
    EXPECT_FALSE(parse("[s]\n" + ok_line + "y\nz=1\n"));
    // The message gives the number of the long line, 2.
    EXPECT_NE(cap.text().find("input line too long in (2): "), std::string::npos);
  }
  // The same line as the last line of the text loads.
  EXPECT_TRUE(parse("[s]\n" + ok_line + "y"));
  // A trailing backslash joins the next line, keeping the space before it and the indent after it,
  // so "one " and "  two" give "one   two"; on the last line the backslash is just dropped,
  // leaving x.
  d = parse("[s]\nk = one \\\n  two\nz=3\nend=x\\");
  EXPECT_STREQ(val(d.get(), "s\tk"), "one   two");
  EXPECT_STREQ(val(d.get(), "s\tz"), "3");
  EXPECT_STREQ(val(d.get(), "s\tend"), "x");
  // Carriage returns of CR LF text are dropped.
  d = parse("[s]\r\nk=v\r\n");
  EXPECT_STREQ(val(d.get(), "s\tk"), "v");
}

// Lines the reader does not use are told to whoever asked, by kind and
// number, on the thread that asked; the entries read are the same either way.
TEST(IniParser, FaultsAreToldByLineWhereAsked) {
  using told_list = std::vector<std::pair<int, int>>;
  told_list told;
  // The callback and its user pointer hold only for the thread that sets them, as the part with
  // another thread below checks.
  ini_set_fault_callback(
      [](int kind, int line, void* user) {
        static_cast<told_list*>(user)->push_back({kind, line});
      },
      &told);
  const std::string text = "[s]\nk=v\nthis is junk\n[broken\n; comment\n\n=novalue\nz = 1\n";
  dict_ptr d = parse(text);
  ASSERT_TRUE(d);
  EXPECT_STREQ(val(d.get(), "s\tk"), "v");
  EXPECT_STREQ(val(d.get(), "s\tz"), "1");
  EXPECT_EQ(told,
            (told_list{{INI_FAULT_NOT_A_LINE, 3}, {INI_FAULT_NOT_A_LINE, 4}, {INI_FAULT_NOT_A_LINE, 7}}));
  told.clear();
  // A line too long fails the load.
  EXPECT_FALSE(parse("[s]\nk=v\nx=" + std::string(1100, 'a') + "\nz=1\n"));
  EXPECT_EQ(told, (told_list{{INI_FAULT_TOO_LONG, 3}}));
  told.clear();
  // Another thread asked nothing: nothing is told from its loads.
  std::thread([&] { EXPECT_TRUE(parse(text)); }).join();
  EXPECT_TRUE(told.empty());
  // Clearing the callback stops reports on this thread too.
  ini_set_fault_callback(nullptr, nullptr);
  EXPECT_TRUE(parse(text));
  EXPECT_TRUE(told.empty());
}

TEST(IniParser, KeysBeforeFirstSection) {
  dict_ptr d = parse("top=1\n[s]\nk=v\n");
  // A key before the first section goes under the empty section name, so its full name is a TAB
  // followed by the key.
  EXPECT_STREQ(val(d.get(), "\ttop"), "1");
  // Written first, so that they stay outside every section.
  EXPECT_EQ(written(d.get()), "top=1\n[s]\nk=v\n\n");
  // Top-level keys get no blank line after them, and a comment before them is written in front.
  d = parse("; c\ntop = 1\n");
  EXPECT_EQ(written(d.get()), "; c\ntop=1\n");
}

TEST(IniWriter, RoundTripKeepsCommentsAndOrder) {
  // Text already in the writer's own form comes back byte for byte: comments, blank lines, the
  // order of sections and keys (b before a, y before x), and the trailer.
  const std::string text = "# comment\n\n[b]\nk=v\n; before a\n[a]\ny=2\nx=1\n# end\n";
  dict_ptr d = parse(text);
  EXPECT_EQ(written(d.get()), text);
  // Other text is normalised: no spaces around '=', and a blank line after the keys of each
  // section.
  d = parse("[s]\nk = v\n");
  EXPECT_EQ(written(d.get()), "[s]\nk=v\n\n");
  d = parse("[s]\nk=v\n[t]\nj=w\n");
  EXPECT_EQ(written(d.get()), "[s]\nk=v\n\n[t]\nj=w\n\n");
}

// Values that would read differently if written bare, such as a;b, get quotes, and plain values
// stay bare; parsing the written text must give back every value.
TEST(IniWriter, QuotesValuesThatWouldChange) {
  const std::vector<std::string> values = {
      "a;b", "a#b",    " lead",      "trail ", "\"q", "'q",  "back\\",
      "''",  "it's;x", "\"both\" ;", "plain",  "",    "a=b",
  };
  dict_ptr d(dictionary_create(0));
  // A section is an entry with a null value; its keys are named section TAB key.
  ini_store(d.get(), "s", nullptr);
  for (size_t i = 0; i < values.size(); i++) {
    std::string key = "s\tk" + std::to_string(i);
    ini_store(d.get(), key.c_str(), values[i].c_str());
  }
  std::string text = written(d.get());
  EXPECT_NE(text.find("k0=\"a;b\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("k10=plain\n"), std::string::npos) << text;
  dict_ptr back = parse(text);
  for (size_t i = 0; i < values.size(); i++) {
    std::string key = "s\tk" + std::to_string(i);
    EXPECT_EQ(val(back.get(), key.c_str()), values[i]) << text;
  }
}

// A dictionary of the given entries (name, value; a null value makes a
// section entry).
dict_ptr dict_of(const std::vector<std::pair<std::string, const char*>>& entries) {
  // Every store is expected to succeed, so ini_store accepts even the entries the writer later
  // refuses.
  dict_ptr d(dictionary_create(0));
  for (const auto& [name, value] : entries) EXPECT_EQ(ini_store(d.get(), name.c_str(), value), 0) << name;
  return d;
}

TEST(IniWriter, SavedAgainAndAgainTheTextStaysTheSame) {
  // Values that mix both quote kinds or look like a section header must survive a write and a
  // parse, and writing the parsed dictionary again must give the same text.
  const std::vector<std::string> values = {"\"\"a'", "\"x", "[v]", "a\"b'c"};
  dict_ptr d = dict_of({{"s", nullptr}});
  for (size_t i = 0; i < values.size(); i++)
    ini_store(d.get(), ("s\tk" + std::to_string(i)).c_str(), values[i].c_str());
  const std::string first = written(d.get());
  dict_ptr back = parse(first);
  for (size_t i = 0; i < values.size(); i++)
    EXPECT_EQ(val(back.get(), ("s\tk" + std::to_string(i)).c_str()), values[i]) << first;
  EXPECT_EQ(written(back.get()), first);
  // The values written bare are read alike by python's configparser.
  const std::string py = run_python(
      "import configparser,sys\nc=configparser.ConfigParser(interpolation=None)\n"
      "c.read_string(bytes.fromhex('" +
      hex(first) +
      "').decode())\n"
      "sys.stdout.write(c['s']['k0']+'|'+c['s']['k3'])\n");
  EXPECT_EQ(py, "\"\"a'|a\"b'c");
}

// Each refused dictionary makes ini_write_text return -1, print "cannot be written" and leave the
// buffer empty, so nothing partial is written.
TEST(IniWriter, RefusesWhatWouldReadBackDifferently) {
  const struct {
    const char* why;
    std::vector<std::pair<std::string, const char*>> entries;
  } refused[] = {
      {"section name with a TAB", {{"a\tb", nullptr}}},
      {"section name with ']'", {{"[]", nullptr}}},
      {"section entry with a value", {{"s", "v"}}},
      {"key without its section", {{"s", nullptr}, {"x\tk", "v"}}},
      {"key without a value", {{"s", nullptr}, {"s\tk", nullptr}}},
      {"byte order mark first", {{"\t\xEF\xBB\xBFk", "v"}}},
      {"key that is a comment", {{"s", nullptr}, {"s\t;k", "v"}}},
      {"key with '='", {{"s", nullptr}, {"s\ta=b", "v"}}},
      {"value with a line break", {{"s", nullptr}, {"s\tk", "a\nb"}}},
      // Values that no form (bare, "...", '...') gives back unchanged.
      {"value '\"", {{"s", nullptr}, {"s\tk", "'\""}}},
      {"value \"x\"y'", {{"s", nullptr}, {"s\tk", "\"x\"y'"}}},
      {"value 'a'b\"", {{"s", nullptr}, {"s\tk", "'a'b\""}}},
  };
  for (const auto& c : refused) {
    dict_ptr d = dict_of(c.entries);
    str_buf* b = str_buf_new();
    stderr_capture cap;
    EXPECT_EQ(ini_write_text(d.get(), b), -1) << c.why;
    EXPECT_NE(cap.text().find("cannot be written"), std::string::npos) << c.why;
    EXPECT_EQ(b->len, 0u) << c.why;
    str_buf_free(b);
  }
  // What can be written reads back as the same entries.
  const struct {
    std::vector<std::pair<std::string, const char*>> entries;
    const char* text;
  } kept[] = {
      {{{"s", nullptr}, {"s\t[k", "x]"}}, "[s]\n[k=\"x]\"\n\n"},
      {{{"s", nullptr}, {"s\t[k]", ""}}, "[s]\n[k]=\n\n"},
      {{{"s", nullptr}, {"s\t\xEF\xBB\xBFk", "v"}}, "[s]\n\xEF\xBB\xBFk=v\n\n"},
      {{{"", nullptr}, {"\tk", "v"}, {"t", nullptr}}, "[]\nk=v\n\n[t]\n\n"},
  };
  // Accepted oddities: a key beginning with '[' and a value ending in ']' are written so they
  // parse as keys, a byte order mark that is not first in the text stays as it is, and an empty
  // section name is written as "[]"; each text parses back to the same entry count and values.
  for (const auto& c : kept) {
    dict_ptr d = dict_of(c.entries);
    const std::string text = written(d.get());
    EXPECT_EQ(text, c.text);
    dict_ptr back = parse(text);
    EXPECT_EQ(back->n, d->n) << text;
    for (const auto& [name, value] : c.entries) {
      const int j = dictionary_find(back.get(), name.c_str());
      ASSERT_GE(j, 0) << text;
      EXPECT_EQ(back->val[j] ? std::string(back->val[j]) : "<none>", value ? value : "<none>") << text;
    }
  }
}

TEST(IniWriter, WritableEntries) {
  // ini_entry_writable checks one section, key and value: an empty section is fine, but a key with
  // '=', a leading space or '#', an empty key, a section with ']' or TAB, a line break, a value
  // needing both quote kinds and an 1100-character value are refused.
  EXPECT_TRUE(ini_entry_writable("s", "k", "a;b"));
  EXPECT_TRUE(ini_entry_writable("", "k", "v"));
  EXPECT_FALSE(ini_entry_writable("s", "k", "a\nb"));
  EXPECT_FALSE(ini_entry_writable("s", "k", "'\";"));  // needs quotes, holds both
  EXPECT_FALSE(ini_entry_writable("s", "a=b", "v"));
  EXPECT_FALSE(ini_entry_writable("s", " k", "v"));
  EXPECT_FALSE(ini_entry_writable("s", "#k", "v"));
  EXPECT_FALSE(ini_entry_writable("s", "", "v"));
  EXPECT_FALSE(ini_entry_writable("a]b", "k", "v"));
  EXPECT_FALSE(ini_entry_writable("a\tb", nullptr, nullptr));
  EXPECT_FALSE(ini_entry_writable("s", "k", std::string(1100, 'x').c_str()));
}

}  // namespace

namespace {

// Index 1 prints the second section, t, only; ini_print_entries and dictionary_print list every
// entry with UNDEF for section entries, dictionary_print right-aligning names in 20 columns; an
// empty dictionary prints a notice, and ini_print writes normal INI text.
TEST(IniPrint, DebugListingsToStandardOutput) {
  dict_ptr d = parse("[s]\nk=v\n[t]\nj=w\n");
  testing::internal::CaptureStdout();
  ini_print_section(d.get(), nullptr, 1, zq_stdout);
  ini_print_entries(d.get(), zq_stdout);
  dictionary_print(d.get(), zq_stdout);
  dict_ptr empty(dictionary_create(0));
  dictionary_print(empty.get(), zq_stdout);
  ini_print(d.get(), zq_stdout);
  // zq_stdout is the library's own stream, so it is flushed before the capture is read.
  zqfile_fflush(zq_stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[t]=UNDEF\n[t\tj]=[w]\n"
            "[s]=UNDEF\n[s\tk]=[v]\n[t]=UNDEF\n[t\tj]=[w]\n"
            "                   s\t[UNDEF]\n                 s\tk\t[v]\n                   t\t[UNDEF]\n"
            "                 t\tj\t[w]\n"
            "empty dictionary\n"
            "[s]\nk=v\n\n[t]\nj=w\n\n");
}

}  // namespace

/*
 * Exercises the conf API over handles built from in-memory text: lookups by section and key or by
 * a path string, typed reads with defaults, edits that refuse names or values that could not be
 * saved back, and lists held under numbered keys. Each handle comes from load_text and is owned by
 * a conf_ptr, so conf_free runs when a test ends or the pointer is reassigned. Vectors returned by
 * the API pass through items, which copies their strings and frees them. Checks within a test
 * depend on the state left by the edits before them, so their order matters.
 */
#include "libconf/conf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"
#include "pl_env.h"
#include "support/test_util.h"

namespace {

// Lets unique_ptr release a handle through conf_free instead of delete.
struct conf_deleter {
  void operator()(conf_handle* h) const { conf_free(h); }
};
using conf_ptr = std::unique_ptr<conf_handle, conf_deleter>;

// Loads with driver type 0, which these tests use to parse INI-style text; a failed load gives a
// null handle, which the conf_ptr then holds.
conf_ptr load_text(const std::string& text) { return conf_ptr(conf_load_str(text.c_str(), 0)); }

// The items of a vector from the API (which it frees).
std::vector<std::string> items(str_vector* v) {
  std::vector<std::string> out;
  // A null vector becomes the one-item list {"<null>"}, so comparing with an empty list tells a
  // failed call apart from an empty result.
  if (!v) return {"<null>"};
  for (uint32_t i = 0; i < v->len; i++) out.emplace_back(v->items[i]);
  // Freed only after its strings are copied; the caller must not use v afterwards.
  str_vector_free(v);
  return out;
}

using strs = std::vector<std::string>;

TEST(Conf, LoadStrAndAbsenceMarker) {
  conf_ptr h = load_text("[net]\nport=80\nempty=\n");
  ASSERT_TRUE(h);
  // Compared by pointer: a missing key returns the default pointer itself, while a key with an
  // empty value returns a different pointer to an empty string.
  const char* marker = CONF_NOT_EXIST_VAL;
  EXPECT_EQ(conf_get_str(h.get(), "net", "nope", marker), marker);
  const char* empty = conf_get_str(h.get(), "net", "empty", marker);
  EXPECT_NE(empty, marker);
  EXPECT_STREQ(empty, "");
  EXPECT_FALSE(conf_load_str("[s]\nk=v\n", 7));  // no driver of that type
  EXPECT_FALSE(conf_load_str(nullptr, 0));
  {
    stderr_capture cap;
    // A null name fails the argument check, which prints the chk_assert message on stderr and
    // returns null so the test can go on.
    EXPECT_FALSE(conf_load_imp(nullptr, 0));
    EXPECT_NE(cap.text().find("expr[name != NULL]: chk_assert failed"), std::string::npos);
  }
  EXPECT_FALSE(conf_load("/tmp/whatever.txt"));  // no driver takes the name
}

TEST(Conf, PathsAndTypedValues) {
  conf_ptr h = load_text("[net]\nport=8080\nbuf=4G\nhalf=512k\nneg=-3\n");
  const char* def = "d";
  EXPECT_STREQ(conf_get_path_str(h.get(), "net:port", def), "8080");
  // A path splits section from key at ':' or TAB; a space is no separator, so "net port" falls
  // back to the default.
  EXPECT_STREQ(conf_get_path_str(h.get(), "net\tport", def), "8080");
  EXPECT_EQ(conf_get_path_str(h.get(), "net port", def), def);
  EXPECT_EQ(conf_get_int(h.get(), "net", "port", 0), 8080);
  EXPECT_EQ(conf_get_path_int(h.get(), "net:neg", 0), -3);
  EXPECT_EQ(conf_get_int(h.get(), "net", "none", 42), 42);
  // Size suffixes scale by 1024: 4G is 4 << 30 = 4294967296 and 512k is 524288.
  EXPECT_EQ(conf_get_size(h.get(), "net", "buf", 0), 4ull << 30);  // beyond 32 bits
  EXPECT_EQ(conf_get_path_size(h.get(), "net:half", 0), 512u * 1024);
  EXPECT_EQ(conf_get_path_size(h.get(), "net:none", 7), 7u);
  EXPECT_EQ(conf_set_int(h.get(), "new", "n", -12), 0);
  EXPECT_STREQ(conf_get_str(h.get(), "new", "n", def), "-12");
  EXPECT_EQ(conf_set_path_int(h.get(), "new:m", 5), 0);
  EXPECT_EQ(conf_set_path_str(h.get(), "new\tp:q", "v"), 0);  // TAB wins over ':'
  EXPECT_STREQ(conf_get_str(h.get(), "new", "p:q", def), "v");
  // A path with neither ':' nor TAB is refused with -1.
  EXPECT_EQ(conf_set_path_str(h.get(), "nosep", "v"), -1);
  // Keys come back in the order they were added, not sorted.
  EXPECT_EQ(items(conf_get_keys(h.get(), "new")), (strs{"n", "m", "p:q"}));
}

TEST(Conf, SectionsKeysAndEdits) {
  conf_ptr h = load_text("top=1\n[srv_a]\nx=1\n[other1]\n[other2]\n[srv_b]\ny=2\n");
  // Only bracketed sections are listed; top, which comes before any section, sits under the empty
  // section name and appears only through conf_get_keys with "".
  EXPECT_EQ(items(conf_get_sections(h.get())), (strs{"srv_a", "other1", "other2", "srv_b"}));
  EXPECT_EQ(items(conf_get_sections_glob(h.get(), "srv_*")), (strs{"srv_a", "srv_b"}));
  // A pattern may hold several alternatives split by '|'; matching is case-sensitive, so SRV_*
  // matches nothing and only other2 is kept.
  EXPECT_EQ(items(conf_get_sections_glob(h.get(), "x*|other2|SRV_*")), (strs{"other2"}));
  // A missing section gives an empty vector, not null, which items would show as <null>.
  EXPECT_EQ(items(conf_get_keys(h.get(), "missing")), strs{});
  EXPECT_EQ(items(conf_get_keys(h.get(), "")), strs{"top"});
  EXPECT_EQ(conf_has_section(h.get(), "srv_a"), 1);
  EXPECT_EQ(conf_has_section(h.get(), "SRV_A"), 0);
  EXPECT_EQ(conf_has_key(h.get(), "srv_b", "y"), 1);
  EXPECT_EQ(conf_has_key(h.get(), "srv_b", "x"), 0);

  EXPECT_EQ(conf_rename_key(h.get(), "srv_a", "x", "z"), 0);
  EXPECT_STREQ(conf_get_str(h.get(), "srv_a", "z", ""), "1");
  // Renaming returns -1 when the old key no longer exists or the new name is taken; a section
  // rename onto an existing section is refused the same way.
  EXPECT_EQ(conf_rename_key(h.get(), "srv_a", "x", "w"), -1);  // gone
  conf_set_str(h.get(), "srv_a", "q", "2");
  EXPECT_EQ(conf_rename_key(h.get(), "srv_a", "z", "q"), -1);  // taken
  EXPECT_EQ(conf_rename_section(h.get(), "srv_a", "srv_b"), -1);
  EXPECT_EQ(conf_rename_section(h.get(), "srv_a", "srv_c"), 0);
  EXPECT_STREQ(conf_get_str(h.get(), "srv_c", "q", ""), "2");
  EXPECT_EQ(conf_del_key(h.get(), "srv_c", "q"), 0);
  // The second delete finds nothing and returns -1.
  EXPECT_EQ(conf_del_key(h.get(), "srv_c", "q"), -1);
  EXPECT_EQ(conf_del_section(h.get(), "srv_c"), 0);
  EXPECT_EQ(conf_has_section(h.get(), "srv_c"), 0);
  // Names and values that could not be saved back unchanged are refused.
  EXPECT_EQ(conf_set_str(h.get(), "s", "k", "line\nbreak"), -1);
  EXPECT_EQ(conf_set_str(h.get(), "s", "k=1", "v"), -1);
  EXPECT_EQ(conf_set_str(h.get(), "s]", "k", "v"), -1);
  // The refused calls created nothing, not even the section s.
  EXPECT_EQ(conf_has_section(h.get(), "s"), 0);
  EXPECT_EQ(conf_save_file(h.get()), -1);  // made from text: no file
}

TEST(Conf, Lists) {
  // Here the list holds only "a", although key 2 also holds a and key 1 is empty, while the map
  // below still has all four keys, x included.
  conf_ptr h = load_text("[l]\n0=a\n1=\n2=a\nx=b\n");
  EXPECT_EQ(items(conf_get_list(h.get(), "l")), strs{"a"});
  EXPECT_EQ(items(conf_get_list(h.get(), "missing")), strs{});
  // The map belongs to the caller, who frees it with str_map_delete.
  str_map* m = conf_get_map(h.get(), "l");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->len, 4u);
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "x")), "b");
  str_map_delete(m);

  h = load_text("[l]\n0=a\n1=b\n2=c\n");
  // Adding a value the list already holds returns 0 but adds no key.
  EXPECT_EQ(conf_list_add(h.get(), "l", "b"), 0);
  EXPECT_EQ(items(conf_get_keys(h.get(), "l")), (strs{"0", "1", "2"}));
  // Deleting b renumbers the rest, moving c from key 2 to key 1 so the keys stay contiguous.
  EXPECT_EQ(conf_list_del(h.get(), "l", "b"), 0);
  EXPECT_EQ(items(conf_get_keys(h.get(), "l")), (strs{"0", "1"}));
  EXPECT_EQ(items(conf_get_list(h.get(), "l")), (strs{"a", "c"}));
  // Adding to a missing section creates it, with the value as its only item.
  EXPECT_EQ(conf_list_add(h.get(), "new", "x"), 0);
  EXPECT_EQ(items(conf_get_list(h.get(), "new")), strs{"x"});

  // Keys with gaps: a removed item must not survive under its old key.
  h = load_text("[l]\n0=a\n5=b\n9=c\nname=keep\n");
  EXPECT_EQ(conf_list_del(h.get(), "l", "c"), 0);
  // The items a and b are rewritten under keys 0 and 1, keys 5 and 9 disappear and name is
  // untouched; key 1 is new to the section, so it is listed after name.
  EXPECT_EQ(items(conf_get_keys(h.get(), "l")), (strs{"0", "name", "1"}));
  EXPECT_EQ(items(conf_get_list(h.get(), "l")), (strs{"a", "b"}));
  // Clearing removes only the numbered keys.
  EXPECT_EQ(conf_list_clear(h.get(), "l"), 0);
  EXPECT_EQ(items(conf_get_keys(h.get(), "l")), strs{"name"});
}

}  // namespace

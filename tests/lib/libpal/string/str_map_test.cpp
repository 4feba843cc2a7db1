/*
 * Tests str_map, an array of key/value entries seen through entries, len and capacity, under its
 * flag modes. Keys and values can be kept as the caller's pointers, copied into the entry block,
 * or, for values, owned and freed by the map. Maps come either from str_map_new and str_map_delete
 * or from str_map_init and str_map_release on a struct the caller owns. Lookups work before and
 * after str_map_sort, and a later set keeps sorted order. The last test covers binary searches
 * over sorted arrays.
 */
#include "libpal/string/str_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"

namespace {

// Collects the keys in entry order, for comparing whole layouts.
std::vector<std::string> keys(const str_map* m) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < m->len; ++i) out.emplace_back(str_map_get_key(m, i));
  return out;
}

TEST(StrMap, DefaultKindScanSortAndFind) {
  str_map* m = str_map_new(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->flags & 0xf, 8u);
  static int va = 1, vb = 2, vc = 3;
  ASSERT_EQ(str_map_add(m, "b", &vb), 0);
  ASSERT_EQ(str_map_add(m, "a", &va), 0);
  ASSERT_EQ(str_map_add(m, "c", &vc), 0);
  EXPECT_EQ(str_map_get(m, "a"), &va);
  // Before sorting, find returns the insertion position: "c" was added third, so 2.
  EXPECT_EQ(str_map_find(m, "c"), 2);
  str_map_sort(m);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(str_map_find(m, "c"), 2);
  EXPECT_EQ(str_map_find(m, "zz"), -1);
  // After sorting, set places a new key in order: "aa" goes between "a" and "b".
  ASSERT_EQ(str_map_set(m, "aa", &va), 0);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "aa", "b", "c"}));
  EXPECT_EQ(str_map_get(m, "b"), &vb);
  // With 4 entries, index 4 is past the end and gives nullptr.
  EXPECT_EQ(str_map_get_key(m, 4), nullptr);
  EXPECT_EQ(str_map_get_val_at(m, 4), nullptr);
  str_map_delete(m);
}

TEST(StrMap, CopiedKeysAndTexts) {
  for (uint32_t flags : {STR_MAP_COPY_KEY | STR_MAP_COPY_VAL, uint32_t{STR_MAP_COPY_VAL}}) {
    str_map* m = str_map_new(flags);
    std::string k = "key";
    ASSERT_EQ(str_map_add(m, k.c_str(), "value"), 0);
    void* block = m->entries[0];
    ASSERT_EQ(str_map_set(m, "key", "v2"), 0);  // shorter: in place
    EXPECT_EQ(m->entries[0], block);
    EXPECT_STREQ(static_cast<char*>(str_map_get(m, "key")), "v2");
    ASSERT_EQ(str_map_set(m, "key", "a longer value"), 0);  // longer: new block
    EXPECT_STREQ(static_cast<char*>(str_map_get(m, "key")), "a longer value");
    EXPECT_STREQ(str_map_get_key(m, 0), "key");
    if (flags & STR_MAP_COPY_KEY) {
      ASSERT_EQ(str_map_add(m, "b", "x"), 0);
      str_map_sort(m);
      // After sorting, "b" sorts before "key", which moves it to index 1.
      EXPECT_EQ(str_map_find(m, "key"), 1);
    }
    str_map_delete(m);
  }
}

TEST(StrMap, CopiedKeysWithPointerValues) {
  str_map m{};
  ASSERT_EQ(str_map_init(&m, STR_MAP_COPY_KEY), 0);
  static int x = 7;
  ASSERT_EQ(str_map_add(&m, "odd-length-key", &x), 0);  // pointer stored unaligned
  EXPECT_EQ(str_map_get(&m, "odd-length-key"), &x);
  str_map_release(&m);
}

TEST(StrMap, OwnedValuesSetTheSamePointerAndDelete) {
  // With STR_MAP_OWN_VAL the map frees values on replace, delete and map deletion, so each value
  // here comes from os_malloc.
  str_map* m = str_map_new(STR_MAP_OWN_VAL);
  char* v1 = static_cast<char*>(os_malloc(4));
  char* v2 = static_cast<char*>(os_malloc(4));
  strcpy(v1, "one");
  strcpy(v2, "two");
  ASSERT_EQ(str_map_set(m, "k", v1), 0);
  ASSERT_EQ(str_map_set(m, "k", v1), 0);  // the same pointer stays alive
  EXPECT_STREQ(static_cast<char*>(str_map_get(m, "k")), "one");
  ASSERT_EQ(str_map_set(m, "k", v2), 0);  // v1 freed
  EXPECT_STREQ(static_cast<char*>(str_map_get(m, "k")), "two");
  char* v3 = static_cast<char*>(os_malloc(4));
  ASSERT_EQ(str_map_add(m, "j", v3), 0);
  EXPECT_EQ(str_map_del(m, "k"), 0);  // v2 freed
  EXPECT_EQ(str_map_del(m, "k"), -1);
  EXPECT_EQ(m->len, 1u);
  // The slot just past len is cleared after a delete.
  EXPECT_EQ(m->entries[1], nullptr);
  str_map_delete(m);  // v3 freed
}

TEST(StrMap, DuplicatesGrowthAndPresetCapacity) {
  str_map* m = str_map_new(STR_MAP_COPY_KEY | STR_MAP_COPY_VAL);
  ASSERT_EQ(str_map_add(m, "d", "first"), 0);
  // add does not replace: both "d" entries are kept, get returns the first, and del removes the
  // first, which uncovers the second.
  ASSERT_EQ(str_map_add(m, "d", "second"), 0);
  EXPECT_STREQ(static_cast<char*>(str_map_get(m, "d")), "first");
  ASSERT_EQ(str_map_del(m, "d"), 0);
  EXPECT_STREQ(static_cast<char*>(str_map_get(m, "d")), "second");
  // The capacity starts at 16. After 16 more adds the map holds 17 entries and its capacity is 64.
  EXPECT_EQ(m->capacity, 16u);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(str_map_add(m, std::to_string(i).c_str(), "v"), 0);
  EXPECT_EQ(m->len, 17u);
  EXPECT_EQ(m->capacity, 64u);
  str_map_clear(m);
  EXPECT_EQ(m->len, 0u);
  str_map_delete(m);

  str_map p{};
  // A capacity set before init is kept, and 5 entries are allocated up front.
  p.capacity = 5;
  ASSERT_EQ(str_map_init(&p, 0), 0);
  ASSERT_NE(p.entries, nullptr);
  EXPECT_EQ(p.capacity, 5u);
  str_map_release(&p);
}

TEST(StrMap, BinarySearches) {
  const char* texts[] = {"a", "b", "d", "e"};
  // The array must be sorted; the result is the index of the match or -1, and a count of 0 gives
  // -1.
  EXPECT_EQ(str_ptr_bsearch(const_cast<char* const*>(texts), 4, "d"), 2);
  EXPECT_EQ(str_ptr_bsearch(const_cast<char* const*>(texts), 4, "c"), -1);
  EXPECT_EQ(str_ptr_bsearch(const_cast<char* const*>(texts), 0, "a"), -1);
  struct rec {
    const char* name;
    int v;
  } r[] = {{"x", 1}, {"y", 2}};
  void* recs[] = {&r[0], &r[1]};
  // Each record here starts with its name pointer, and the search finds "y" by that name at index
  // 1.
  EXPECT_EQ(str_rec_bsearch(recs, 2, "y"), 1);
}

}  // namespace

/*
 * Checks str_vector_sort followed by str_vector_unique against python's sorted(set(...)), for both
 * vector kinds. Also checks that unique drops only adjacent repeats, on vectors and on str_array.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/string/str_array.h"
#include "libpal/string/str_vector.h"
#include "support/test_util.h"

namespace {

using strs = std::vector<std::string>;

// Copies the first n items into std::strings so that whole lists can be compared.
strs items(char** v, uint32_t n) { return strs(v, v + n); }

TEST(StrVectorSort, SortThenUniqueMatchesPythonSortedSet) {
  const char* text = "pear,apple,fig,apple,kiwi,fig,fig,banana,Apple";
  for (uint32_t kind : {STR_VEC_OWN, STR_VEC_STR}) {
    str_vector v;
    str_vector_init(&v, kind);
    ASSERT_EQ(str_split(text, ",", &v), 0);
    str_vector_sort(&v);
    str_vector_unique(&v);
    std::string ours;
    for (const auto& s : items(v.items, v.len)) ours += s + "\n";
    // After sorting, duplicates sit next to each other, so unique plus sort equals a sorted set.
    // Byte order puts "Apple" before the lowercase words.
    EXPECT_EQ(ours, run_python(std::string("print('\\n'.join(sorted(set('") + text + "'.split(',')))))"));
    EXPECT_EQ(v.items[v.len], nullptr);
    str_vector_destroy(&v);  // the leak checker sees every dropped owned item freed once
  }
}

TEST(StrVectorSort, UniqueKeepsFirstOfAdjacentRunsOnly) {
  str_vector v;
  str_vector_init(&v, STR_VEC_OWN);
  for (const char* s : {"a", "a", "b", "a", "a", "a", "c", "c"}) ASSERT_EQ(str_vector_push_back(&v, s), 0);
  str_vector_unique(&v);
  // Only repeats next to each other are dropped, so the later "a" run survives as its own item.
  EXPECT_EQ(items(v.items, v.len), (strs{"a", "b", "a", "c"}));
  // Reusing the vector after unique: the owned items go before the new split.
  ASSERT_EQ(str_split("x,y", ",", &v), 0);
  EXPECT_EQ(items(v.items, v.len), (strs{"x", "y"}));
  str_vector_destroy(&v);

  str_vector e;
  str_vector_init(&e, STR_VEC_OWN);
  str_vector_sort(&e);
  str_vector_unique(&e);
  EXPECT_EQ(e.len, 0u);
  str_vector_destroy(&e);
}

TEST(StrVectorSort, ArrayUnique) {
  str_array* a = str_array_split("a,a,b,b,b,a", ",");
  ASSERT_NE(a, nullptr);
  str_array_unique(a);
  EXPECT_EQ(items(a->items, a->len), (strs{"a", "b", "a"}));
  EXPECT_EQ(a->items[a->len], nullptr);
  str_array_free(a);
}

}  // namespace

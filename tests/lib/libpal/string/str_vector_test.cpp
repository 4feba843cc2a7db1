/*
 * Compares the str_vector split functions with python's str.split and re.split, through one python
 * run per batch of cases and one framed line per case. Also covers in-place and quote-aware
 * splitting, and pushing, finding, removing and growing vector items.
 */
#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using strs = std::vector<std::string>;

strs items(const str_vector& v) {
  strs out;
  for (uint32_t i = 0; i < v.len; ++i) out.emplace_back(v.items[i]);
  return out;
}

// A python literal for a text of printable ASCII.
std::string py_str(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// One line per item list, items joined by '|' and framed by '<' '>'.
std::string frame(const strs& v) {
  // Every item is wrapped in '<' and '>', so empty items stay visible as "<>".
  std::string out;
  for (const auto& s : v) out += "<" + s + ">";
  return out + "\n";
}

// A nonzero str_mode treats seps as one whole separator string; otherwise seps is a set of single
// characters. A max of 0 means no limit, otherwise at most max items. flags are the vector flags.
struct split_case {
  std::string text, seps;
  int str_mode, max;
  uint32_t flags;
};

// What python's split gives for the same request (maxsplit is max - 1),
// with the vector's filters applied afterwards.
std::string py_split(const split_case& c) {
  // A limit of max items means max - 1 splits: max 3 gives maxsplit 2, and 0 gives -1 (unlimited).
  std::string max = c.max == 0 ? "-1" : std::to_string(c.max - 1);
  std::string e;
  if (c.max == 1)
    e = std::string("[") + py_str(c.text) + "]";
  else if (c.str_mode)
    e = py_str(c.text) + ".split(" + py_str(c.seps) + ", " + max + ")";
  else
    e = std::string("re.split('[' + re.escape(") + py_str(c.seps) + ") + ']', " + py_str(c.text) +
        ", maxsplit=" + std::to_string(c.max == 0 ? 0 : c.max - 1) + ")";
  std::string code = "r = " + e + "\n";
  if (c.flags & STR_VEC_NO_EMPTY) code += "r = [x for x in r if x]\n";
  // dict.fromkeys keeps the first occurrence of each item in its original order.
  if (c.flags & STR_VEC_UNIQUE) code += "r = list(dict.fromkeys(r))\n";
  return code + "print(''.join('<' + x + '>' for x in r))\n";
}

void check_against_python(const std::vector<split_case>& cases) {
  // All cases go into one python program, so python runs once per batch.
  std::string code = "import re\n", ours;
  str_vector v;
  for (const auto& c : cases) {
    code += py_split(c);
    str_vector_init(&v, c.flags);
    ASSERT_EQ(str_split_copy_imp(c.text.c_str(), c.seps.c_str(), c.str_mode, c.max, &v), 0);
    ASSERT_EQ(v.items[v.len], nullptr);
    ours += frame(items(v));
    str_vector_destroy(&v);
  }
  const std::string ref = run_python(code);
  // Compare line by line so that a failure names its case.
  size_t a = 0, b = 0;
  // The outputs are compared line by line, so a failure names the case that produced it.
  for (const auto& c : cases) {
    const size_t ea = ours.find('\n', a), eb = ref.find('\n', b);
    ASSERT_NE(eb, std::string::npos);
    EXPECT_EQ(ours.substr(a, ea - a), ref.substr(b, eb - b))
        << "text=[" << c.text << "] seps=[" << c.seps << "] str=" << c.str_mode << " max=" << c.max
        << " flags=" << c.flags;
    a = ea + 1;
    b = eb + 1;
  }
}

TEST(StrSplit, TableAgainstPython) {
  check_against_python({
      {"a,,b,", ",", 0, 0, 0},
      {"a,,b,", ",", 0, 0, STR_VEC_NO_EMPTY},
      {"a,b,c,d", ",", 0, 3, 0},
      {"a,b", ",", 0, 3, 0},
      {"a,b,", ",", 0, 3, 0},
      {"a,b,c,d", ",", 0, 1, 0},
      {"a,b,c,d", ",", 0, 2, 0},
      {"", ",", 0, 0, 0},
      {"", ",", 0, 0, STR_VEC_NO_EMPTY},
      {"x=1;y=2 z", ";= ", 0, 0, 0},
      {",,,", ",", 0, 0, 0},
      {"a,b,a,c,b", ",", 0, 0, STR_VEC_UNIQUE},
      {"a,,a,,", ",", 0, 0, STR_VEC_UNIQUE | STR_VEC_NO_EMPTY | STR_VEC_OWN},
      {"a::b:::c", "::", 1, 0, 0},
      {"a::b:::c", "::", 1, 2, 0},
      {"::", "::", 1, 0, 0},
      {"abc", "::", 1, 0, STR_VEC_OWN},
      {"k1=v1&&k2=v=2", "&", 0, 0, STR_VEC_OWN},
  });
}

TEST(StrSplit, RandomTextsAgainstPython) {
  std::mt19937 rng(126);
  const std::string alphabet = "ab,; :";
  const std::vector<std::string> sep_sets = {",", ",;", " :", "ab"};
  const std::vector<std::string> sep_strs = {",;", "::", "a"};
  const uint32_t flag_sets[] = {0, STR_VEC_OWN, STR_VEC_NO_EMPTY, STR_VEC_UNIQUE | STR_VEC_OWN};
  std::vector<split_case> cases;
  for (int i = 0; i < 300; ++i) {
    std::string text(rng() % 12, ' ');
    for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
    // One case in three uses string mode. max ranges over 0 to 4, so 0 (unlimited) is covered.
    const int str_mode = rng() % 3 == 0;
    const auto& seps = str_mode ? sep_strs[rng() % sep_strs.size()] : sep_sets[rng() % sep_sets.size()];
    cases.push_back({text, seps, str_mode, static_cast<int>(rng() % 5), flag_sets[rng() % 4]});
  }
  check_against_python(cases);
}

TEST(StrSplit, EmptySeparatorStringGivesNoTokens) {
  str_vector v;
  str_vector_init(&v, 0);
  // An empty separator string in string mode gives zero items, not one item holding the whole
  // text.
  EXPECT_EQ(str_split_copy_imp("abc", "", 1, 0, &v), 0);
  EXPECT_EQ(v.len, 0u);
  EXPECT_EQ(v.items[0], nullptr);
  str_vector_destroy(&v);
}

TEST(StrSplit, InPlaceItemsPointIntoTheText) {
  char text[] = "one two";
  str_vector v;
  str_vector_init(&v, 0);
  ASSERT_EQ(str_split_inplace(text, " ", &v), 0);
  ASSERT_EQ(v.len, 2u);
  // In-place items point into the caller's buffer: the second word starts at offset 4, just after
  // "one ".
  EXPECT_EQ(v.items[0], text);
  EXPECT_EQ(v.items[1], text + 4);
  str_vector_destroy(&v);
}

TEST(StrSplit, OwnedVectorReusedAndItsOwnItemSplit) {
  // Splitting twice into an owning vector frees the first items (the leak
  // checker would report them); splitting one of its own borrowed items
  // reuses the text copy safely.
  str_vector* v = str_vector_new(STR_VEC_OWN);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(str_split("a,b,c", ",", v), 0);
  ASSERT_EQ(str_split("d,e", ",", v), 0);
  EXPECT_EQ(items(*v), (strs{"d", "e"}));
  str_vector_free(v);

  str_vector w;
  str_vector_init(&w, STR_VEC_STR);
  ASSERT_EQ(str_split("x;y:z;w", ";", &w), 0);
  // The text being split is one of w's own items, so the split must not free or overwrite that
  // text before it is copied.
  ASSERT_EQ(str_split(w.items[1], ":", &w), 0);
  EXPECT_EQ(items(w), (strs{"y", "z"}));
  str_vector_destroy(&w);
}

TEST(StrSplit, Escape) {
  struct {
    const char* text;
    const char* quotes;
    int rc;
    strs want;
  } cases[] = {
      {"a b 'c d' e", "'", 0, {"a", "b", "'c d'", "e"}},
      {"x=\"1 2\" y", "\"'", 0, {"x=\"1 2\"", "y"}},
      {"a  'b' ", "'", 0, {"a", "", "'b'"}},
      {"plain words", "'", 0, {"plain", "words"}},
      {"plain words ", nullptr, 0, {"plain", "words", ""}},
      {"odd 'quote", "'", -1, {}},
  };
  for (const auto& c : cases) {
    str_vector v;
    str_vector_init(&v, 0);
    stderr_capture cap;
    // Quoted runs stay whole, quotes included. Two spaces in a row give an empty item. An
    // unbalanced quote returns -1 and logs a syntax error.
    EXPECT_EQ(str_split_escape(c.text, " ", c.quotes, &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(items(v), c.want) << c.text;
      EXPECT_EQ(v.items[v.len], nullptr);
    } else {
      EXPECT_NE(cap.text().find("syntax error"), std::string::npos);
    }
    str_vector_destroy(&v);
  }
}

TEST(StrVector, PushFindRemove) {
  str_vector v;
  // With STR_VEC_NOCASE, find matches "Alpha" at index 0, while find_exact finds only index 4.
  // remove drops all three spellings, so a second remove returns -1.
  str_vector_init(&v, STR_VEC_OWN | STR_VEC_NOCASE);
  for (const char* s : {"Alpha", "beta", "ALPHA", "gamma", "alpha"})
    ASSERT_EQ(str_vector_push_back(&v, s), 0);
  EXPECT_EQ(str_vector_find(&v, "alpha"), 0);
  EXPECT_EQ(str_vector_find_exact(&v, "alpha"), 4);
  EXPECT_EQ(str_vector_find_nocase(&v, "GAMMA"), 3);
  EXPECT_EQ(str_vector_find(&v, "delta"), -1);
  EXPECT_EQ(str_vector_remove(&v, "alpha"), 0);
  EXPECT_EQ(items(v), (strs{"beta", "gamma"}));
  EXPECT_EQ(v.items[2], nullptr);
  EXPECT_EQ(str_vector_remove(&v, "alpha"), -1);
  {
    stderr_capture cap;
    // A null item is refused with -1 and logs the failed check instead of being stored.
    EXPECT_EQ(str_vector_push_back(&v, nullptr), -1);
    EXPECT_NE(cap.text().find("expr[str!=NULL]: chk_assert failed"), std::string::npos);
  }
  str_vector_destroy(&v);
  // destroy resets items to null and capacity to 0, leaving the struct in an empty state.
  EXPECT_EQ(v.items, nullptr);
  EXPECT_EQ(v.capacity, 0u);
}

TEST(StrVector, DefaultKindGrowthAndBorrowedItems) {
  str_vector* v = str_vector_new(0);
  ASSERT_NE(v, nullptr);
  // str_vector_new(0) gets the STR_VEC_PTR kind and is marked as heap-allocated.
  EXPECT_EQ(v->flags, STR_VEC_PTR);
  EXPECT_EQ(v->heap, 1u);
  static const char word[] = "w";
  for (int i = 0; i < 17; ++i) ASSERT_EQ(str_vector_push_back(v, word), 0);
  // 17 pushes leave a capacity of 32. clear below resets len but keeps that capacity.
  EXPECT_EQ(v->capacity, 32u);
  EXPECT_EQ(v->items[0], word);  // borrowed, never freed
  str_vector_clear(v);
  EXPECT_EQ(v->len, 0u);
  EXPECT_EQ(v->capacity, 32u);
  str_vector_free(v);
}

TEST(StrVector, FromZz) {
  const char list[] = "a\0bc\0\0tail";
  str_vector v;
  str_vector_init(&v, STR_VEC_OWN);
  // -1 reads until the empty item, so the "tail" after the double NUL is never reached. A limit of
  // 2 keeps only "a".
  ASSERT_EQ(str_vector_from_zz(list, -1, &v), 0);
  EXPECT_EQ(items(v), (strs{"a", "bc"}));
  ASSERT_EQ(str_vector_from_zz(list, 2, &v), 0);
  EXPECT_EQ(items(v), (strs{"a"}));
  // A limit that cuts an item leaves it out rather than reading past it.
  ASSERT_EQ(str_vector_from_zz(list, 4, &v), 0);
  EXPECT_EQ(items(v), (strs{"a"}));
  EXPECT_EQ(v.items[v.len], nullptr);
  str_vector_destroy(&v);
}

}  // namespace

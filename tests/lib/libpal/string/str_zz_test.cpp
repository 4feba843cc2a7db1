/*
 * Tests the double-NUL list helpers, which split, measure and copy lists of NUL-terminated items
 * ended by an empty item, and the str_array growth, splitting and truncation.
 */
#include "libpal/string/str_zz.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_array.h"
#include "support/test_util.h"

namespace {

TEST(StrZz, SplitAndMeasure) {
  const char list[] = "a\0bc\0\0";
  const char* items[4] = {};
  int total = 0;
  // Two items are found. total counts every byte up to and including the final NUL: 2 for "a", 3
  // for "bc" and 1 more, giving 6.
  EXPECT_EQ(str_split_zz(list, items, 4, &total), 2);
  EXPECT_STREQ(items[0], "a");
  EXPECT_STREQ(items[1], "bc");
  EXPECT_EQ(total, 6);
  EXPECT_EQ(str_split_zz(list, nullptr, 0, &total), 0);
  EXPECT_EQ(total, 6);
  stderr_capture cap;
  // A max of 1 cannot hold both items, so the call returns -1 and logs the overflow.
  EXPECT_EQ(str_split_zz(list, items, 1, nullptr), -1);
  EXPECT_NE(cap.text().find("[a] error: more '0' sep, max_sep=1"), std::string::npos);
}

TEST(StrZz, Len) {
  // The result is the offset where the closing NUL pair starts: 4 here and 0 for an empty list.
  // The second argument is a byte limit, with 0 meaning no limit.
  EXPECT_EQ(str_zz_len("a\0bc\0\0", 0), 4);
  EXPECT_EQ(str_zz_len("\0\0", 0), 0);
  EXPECT_EQ(str_zz_len("a\0bc\0\0", 5), -1);  // the pair ends past 5 bytes
  EXPECT_EQ(str_zz_len("a\0bc\0\0", 6), 4);
}

TEST(StrZz, Dup) {
  const char list[] = "x\0yz\0\0";
  char* d = str_zz_dup(list, 8);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(memcmp(d, list, 6), 0);
  os_free(d);
}

TEST(StrArray, GrowthSteps) {
  str_array* a = str_array_new(16, 0);
  ASSERT_NE(a, nullptr);
  static const char w[] = "w";
  uint32_t seen_caps[4] = {};
  int steps = 0;
  for (int i = 0; i < 70000; ++i) {
    const uint32_t before = a->capacity;
    ASSERT_EQ(str_array_push(a, w), 0);
    if (a->capacity != before && steps < 4) seen_caps[steps++] = a->capacity;
  }
  // Only the first two growth steps are checked: from 16 to 64 to 256.
  EXPECT_EQ(seen_caps[0], 64u);
  EXPECT_EQ(seen_caps[1], 256u);
  // At 70000 items the capacity is 131072, and after 131073 items it is 262144.
  EXPECT_EQ(a->capacity, 131072u);  // 65536 items: from there on it only doubles
  EXPECT_EQ(a->items[a->len], nullptr);
  for (int i = 70000; i < 131073; ++i) ASSERT_EQ(str_array_push(a, w), 0);
  EXPECT_EQ(a->capacity, 262144u);
  str_array_free(a);
}

TEST(StrArray, SplitAgainstPython) {
  const char* texts[] = {"a,b,,c,", "", ",", "x;y,z", "no seps"};
  std::string ours, code = "import re\n";
  for (const char* t : texts) {
    // The separator set ",;" keeps empty items, so the results line up with re.split on the class
    // [,;].
    str_array* a = str_array_split(t, ",;");
    ASSERT_NE(a, nullptr);
    for (uint32_t i = 0; i < a->len; ++i) ours += std::string("<") + a->items[i] + ">";
    ours += "\n";
    str_array_free(a);
    code += std::string("print(''.join('<' + x + '>' for x in re.split('[,;]', '") + t + "')))\n";
  }
  EXPECT_EQ(ours, run_python(code));
}

TEST(StrArray, Truncate) {
  str_array* a = str_array_new(1, 1);
  for (const char* s : {"a", "b", "c"}) ASSERT_EQ(str_array_push(a, s), 0);
  // Truncating to more items than are stored leaves len at 3. Truncating to 1 shortens the array
  // and puts nullptr at items[1].
  str_array_truncate(a, 5);
  EXPECT_EQ(a->len, 3u);
  str_array_truncate(a, 1);
  EXPECT_EQ(a->len, 1u);
  EXPECT_EQ(a->items[1], nullptr);
  str_array_free(a);
}

}  // namespace

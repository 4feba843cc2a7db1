/*
 * Checks the value-to-name tables. pl_val2name and pl_val2name_imp turn a value into its row's
 * name. pl_name2val and pl_ptr2val search the other way. pl_val_name_set stores a pointer in a
 * row's name slot, and pl_val_name_sort orders the rows by value for lookups with the last
 * argument of pl_val2name_imp set to 1.
 */
#include "libpal/basic/val_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValName, DirectIndexLinearAndBinary) {
  const pl_val_name direct[] = {{0, "zero"}, {1, "one"}, {2, "two"}};
  EXPECT_STREQ(pl_val2name(2, direct, 3), "two");
  // Rows out of place: the linear search finds them.
  const pl_val_name shuffled[] = {{2, "two"}, {0, "zero"}, {9, "nine"}};
  EXPECT_STREQ(pl_val2name(9, shuffled, 3), "nine");
  EXPECT_STREQ(pl_val2name(0, shuffled, 3), "zero");
  const pl_val_name sorted[] = {{10, "ten"}, {20, "twenty"}, {30, "thirty"}};
  // The same sorted table is probed at both ends and the middle, plus a value below all rows, so
  // each edge of the search is reached.
  EXPECT_STREQ(pl_val2name_imp(20, sorted, 3, 1), "twenty");
  EXPECT_STREQ(pl_val2name_imp(10, sorted, 3, 1), "ten");
  EXPECT_STREQ(pl_val2name_imp(30, sorted, 3, 1), "thirty");
  EXPECT_STREQ(pl_val2name_imp(-4, sorted, 3, 1), "unkown(-4)");
}

// Each miss writes its text into one buffer and returns it, so a caller must copy the first result
// before the next miss overwrites it.
TEST(ValName, MissesShareOneBuffer) {
  const pl_val_name t[] = {{1, "one"}, {2, "two"}};
  const char* first = pl_val2name(5, t, 2);
  EXPECT_STREQ(first, "unkown(5)");
  const char* second = pl_val2name(7, t, 2);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "unkown(7)");
}

TEST(ValName, SetNameToValuePtrToValue) {
  int drv_a = 0, drv_b = 0;
  pl_val_name t[] = {{0, nullptr}, {1, "file"}, {5, "ram"}};
  EXPECT_EQ(pl_val_name_set(5, t, 3, &drv_a), 0);
  // The name slot now holds a pointer to drv_a, not text; pl_ptr2val later matches rows by
  // comparing this pointer.
  EXPECT_EQ(t[2].name, &drv_a);
  // Value 4 has no row, so nothing is stored and -1 is returned.
  EXPECT_EQ(pl_val_name_set(4, t, 3, &drv_b), -1);
  // The count of 2 limits the search to the null row and "file".
  EXPECT_EQ(pl_name2val("file", t, 2), 1);  // the null row is skipped
  EXPECT_EQ(pl_name2val("nope", t, 2), -1);
  EXPECT_EQ(pl_ptr2val(&drv_a, t, 3), 5);
  EXPECT_EQ(pl_ptr2val(&drv_b, t, 3), -1);
}

TEST(ValName, SortByValue) {
  pl_val_name t[] = {{3, "c"}, {-1, "m"}, {2, "b"}, {100, "x"}};
  // Sorting must move -1 ahead of 2 and 3 so that the flagged lookup of 100 in the last row
  // succeeds.
  pl_val_name_sort(t, 4);
  EXPECT_EQ(t[0].value, -1);
  EXPECT_EQ(t[1].value, 2);
  EXPECT_EQ(t[3].value, 100);
  EXPECT_STREQ(pl_val2name_imp(100, t, 4, 1), "x");
}

}  // namespace

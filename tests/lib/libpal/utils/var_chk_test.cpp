/*
 * Checks var_int_check, which returns values inside [min, max] unchanged and replaces those
 * outside with the fallback 5, logging name, bound and fix on standard error; a max below min
 * disables the check.
 */
#include "libpal/utils/var_chk.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {
TEST(VarChk, ReplacesOutOfRangeValuesAndSaysSo) {
  struct row {
    int value, min, max, want;
    const char* log;
  } rows[] = {
      {0, 1, 10, 5, "[n]=0 < min=1 fix=5"},
      {11, 1, 10, 5, "[n]=11 > max=10 fix=5"},
      {11, 1, 0, 11, nullptr},
      {1, 1, 10, 1, nullptr},
      {10, 1, 10, 10, nullptr},
  };
  for (const auto& r : rows) {
    stderr_capture cap;
    EXPECT_EQ(var_int_check(r.value, "n", r.min, r.max, 5), r.want);
    const std::string t = cap.text();
    if (r.log)
      EXPECT_NE(t.find(r.log), std::string::npos) << t;
    else
      EXPECT_EQ(t, "");
  }
  // A null name still yields the fallback, but nothing is logged.
  stderr_capture cap;
  EXPECT_EQ(var_int_check(0, nullptr, 1, 10, 5), 5);
  EXPECT_EQ(cap.text(), "");
}
}  // namespace

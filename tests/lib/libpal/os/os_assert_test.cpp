/*
 * Checks the two assertion macros. On failure, CHK_ASSERT logs the expression and a second line to
 * stderr, then returns the given value from the enclosing function, or simply returns in a void
 * one. OS_ASSERT stops the process.
 */
#include "libpal/os/os_assert.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {
// clang-format off
const char* soft(const char* p) {
  CHK_ASSERT(p!=NULL, nullptr);
  return p;
}
void hard(const void* p) { OS_ASSERT(p!=NULL); }
// clang-format on
void soft_void(int x, int* out) {
  CHK_ASSERT(x > 0);
  *out = x;
}
}  // namespace

TEST(OsAssert, SoftCheckLogsTwoLinesAndReturnsTheFailureValue) {
  stderr_capture cap;
  EXPECT_EQ(soft(nullptr), nullptr);
  const std::string t = cap.text();
  EXPECT_NE(t.find("expr[p!=NULL]: chk_assert failed\n"), std::string::npos) << t;
  EXPECT_NE(t.find("[release no stack info]\n"), std::string::npos) << t;
  EXPECT_LT(t.find("chk_assert failed"), t.find("release no stack info"));
  int out = 0;
  soft_void(0, &out);
  // The failed check returned before the store, so out keeps 0.
  EXPECT_EQ(out, 0);
  soft_void(3, &out);
  EXPECT_EQ(out, 3);
}

TEST(OsAssert, PassingChecksSayNothing) {
  stderr_capture cap;
  EXPECT_STREQ(soft("x"), "x");
  hard("x");
  EXPECT_EQ(cap.text(), "");
}

TEST(OsAssertDeath, HardAssertionStopsAtOnce) {
  EXPECT_DEATH(hard(nullptr), "expr\\[p!=NULL\\]: assert failed");
}

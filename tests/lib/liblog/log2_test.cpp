#include "liblog/log2.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/test_util.h"

TEST(Log2, LineCarriesFunctionAndMessage) {
  stderr_capture cap;
  EXPECT_EQ(log2_printf(nullptr, LOG2_ERR, "t", "f.cpp", 1, "fn", "x=%d", 5), 3);
  EXPECT_EQ(cap.text(), "fn(): x=5\n");
}

TEST(Log2, ErrnoTextIsAppendedAndErrnoKept) {
  stderr_capture cap;
  errno = ENOENT;
  log2_printf(nullptr, LOG2_ERR | LOG2_F_ERRNO, "t", "f", 1, "fn", "open: ");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(cap.text(), std::string("fn(): open: ") + strerror(ENOENT) + "\n");
}

TEST(Log2, VerboseIsFilteredAtTheDefaultLevel) {
  stderr_capture cap;
  EXPECT_EQ(log2_printf(nullptr, LOG2_VERB, "t", "f", 1, "fn", "==>"), 0);
  EXPECT_EQ(cap.text(), "");
}

TEST(Log2Death, CritEndsTheProcessUnlessAsked) {
  EXPECT_EXIT(log2_printf(nullptr, LOG2_CRIT, "t", "f", 1, "fn", "bye"), testing::ExitedWithCode(1),
              "fn\\(\\): bye");
  stderr_capture cap;
  log2_printf(nullptr, LOG2_CRIT | LOG2_F_NOEXIT, "t", "f", 1, "fn", "stay");
  EXPECT_EQ(cap.text(), "fn(): stay\n");
}

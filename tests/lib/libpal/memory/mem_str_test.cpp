/*
 * Tests packing a nullptr-ended list of strings into a buffer, each string followed by its NUL.
 * The checked form returns -1 and logs when the total does not fit, while the truncating form cuts
 * the data and ends it in a NUL. The iovec forms do the same for pieces that have no terminators.
 */
#include "libpal/memory/mem_str.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

TEST(PackStrs, FitsExactly) {
  char buf[5];
  // "ab" plus NUL and "c" plus NUL take exactly 5 bytes.
  EXPECT_EQ(mem_pack_strs(buf, 5, "ab", "c", nullptr), 5);
  EXPECT_EQ(std::string(buf, 5), std::string("ab\0c\0", 5));
}

TEST(PackStrs, TooSmallFailsTheCheck) {
  char buf[4];
  stderr_capture cap;
  EXPECT_EQ(mem_pack_strs(buf, 4, "ab", "c", nullptr), -1);
  EXPECT_NE(cap.text().find("expr[slen <= blen]: chk_assert failed"), std::string::npos);
}

TEST(PackStrs, TruncatingCutsAndEndsInNul) {
  char buf[4];
  EXPECT_EQ(mem_pack_strs_trunc(buf, 4, "ab", "c", nullptr), 4);
  // With 4 bytes, "ab" and its NUL fit, and "c" is cut so that the last byte is a NUL; the result
  // is the full buffer length.
  EXPECT_EQ(std::string(buf, 4), std::string("ab\0\0", 4));
  char big[16];
  // With room to spare, the return value is the packed length, 5.
  EXPECT_EQ(mem_pack_strs_trunc(big, 16, "ab", "c", nullptr), 5);
  EXPECT_EQ(mem_pack_strs_trunc(big, 3, "abcdef", "x", nullptr), 3);
  EXPECT_EQ(std::string(big, 3), std::string("ab\0", 3));
}

TEST(PackIov, BothBehaviours) {
  char a[] = "hello", b[] = "world";
  const iovec pieces[] = {{a, 5}, {b, 5}};
  char buf[10];
  EXPECT_EQ(mem_pack_iov(buf, 10, pieces, 2), 10);
  EXPECT_EQ(std::string(buf, 10), "helloworld");
  {
    stderr_capture cap;
    EXPECT_EQ(mem_pack_iov(buf, 9, pieces, 2), -1);
  }
  EXPECT_EQ(mem_pack_iov_trunc(buf, 8, pieces, 2), 8);
  // Eight bytes hold "hellowo" with the final byte forced to NUL.
  EXPECT_EQ(std::string(buf, 8), std::string("hellowo\0", 8));
  // A single piece packs its 5 bytes, and no NUL is counted.
  EXPECT_EQ(mem_pack_iov_trunc(buf, 10, pieces, 1), 5);
}

}  // namespace

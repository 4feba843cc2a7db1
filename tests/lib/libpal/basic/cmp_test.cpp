/*
 * Tests the comparator library. cmp_val_get_proc and cmp2_val_get_find_proc pick comparators by
 * value type, cmp_array_get_proc picks one by mode bits, and comparators for texts, signed 64-bit
 * values and doubles are called directly. Unknown types and modes return null and log to stderr,
 * which stderr_capture collects. Sort comparators take two elements in the same convention, while
 * search comparators take the key itself first and a pointer to the stored element second.
 */
#include "libpal/basic/cmp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "support/test_util.h"

namespace {

// Packs an integer into a pointer, for the types passed by value.
const void* w(uint64_t v) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(v)); }

// Each table row: a pair below/above in the row's own passing convention.
TEST(CmpValGetProc, EveryRowOrdersAndReverses) {
  // A value above 2^32 checks that all 64 bits take part, not just the low 32.
  const uint64_t u64[] = {5, 0x100000000ull};
  const uint8_t u8[] = {3, 200};
  const int32_t i32[] = {-4, 2};
  int anchor[2];
  // Elements of one array rise in address, so anchor[0] compares below anchor[1].
  const void* ptrs[] = {&anchor[0], &anchor[1]};
  const char* texts[] = {"abc", "abd"};
  struct row {
    int type;
    const void* lo;
    const void* hi;
  } rows[] = {
      {VALUE_TYPE_U64, w(5), w(0x100000000ull)},
      {VALUE_TYPE_U64_P, &u64[0], &u64[1]},
      {VALUE_TYPE_U32, w(7), w(0xFFFFFFFFu)},
      {VALUE_TYPE_U8_P, &u8[0], &u8[1]},
      {VALUE_TYPE_I32, w(static_cast<uint32_t>(-4)), w(2)},
      {VALUE_TYPE_I32_P, &i32[0], &i32[1]},
      {VALUE_TYPE_PTR, &anchor[0], &anchor[1]},
      {VALUE_TYPE_PTR_P, &ptrs[0], &ptrs[1]},
      {VALUE_TYPE_STRING, texts[0], texts[1]},
      {VALUE_TYPE_STRING_P, &texts[0], &texts[1]},
  };
  for (const row& r : rows) {
    pl_cmp_fn asc = cmp_val_get_proc(r.type, 0);
    pl_cmp_fn desc = cmp_val_get_proc(r.type, 1);
    ASSERT_TRUE(asc && desc) << r.type;
    // The results here must be exactly -1, 0 or 1, not just the right sign.
    EXPECT_EQ(asc(r.lo, r.hi), -1) << r.type;
    EXPECT_EQ(asc(r.hi, r.lo), 1) << r.type;
    EXPECT_EQ(asc(r.lo, r.lo), 0) << r.type;
    EXPECT_EQ(desc(r.lo, r.hi), 1) << r.type;
    EXPECT_EQ(desc(r.hi, r.lo), -1) << r.type;
  }
}

TEST(CmpValGetProc, TypesWithoutRowLogAndGiveNull) {
  // Each unsupported type both returns null and writes its number into the log message.
  for (int type : {7, 11, 26, 27}) {
    stderr_capture cap;
    EXPECT_EQ(cmp_val_get_proc(type, 0), nullptr);
    EXPECT_NE(cap.text().find("val_type=" + std::to_string(type) + " not support"), std::string::npos);
  }
  stderr_capture cap;
  EXPECT_EQ(cmp2_val_get_find_proc(16), nullptr);
  EXPECT_NE(cap.text().find("val_type=16 not support"), std::string::npos);
}

TEST(Cmp, TextsGiveTheByteDifference) {
  // Unlike the table comparators, cmp_str returns the byte difference itself, not just -1 or 1.
  EXPECT_EQ(cmp_str("a", "c"), 'a' - 'c');
  EXPECT_EQ(cmp_str_desc("a", "c"), 'c' - 'a');
  // Bytes above 127 sort after ASCII.
  EXPECT_GT(cmp_str("\xc3\xa9", "z"), 0);
}

TEST(Cmp, SignedSixtyFourAndDoubles) {
  const int64_t v[] = {-1, 1};
  EXPECT_EQ(cmp_i64_p(&v[0], &v[1]), -1);
  EXPECT_EQ(cmp_i64_p_desc(&v[0], &v[1]), 1);
  EXPECT_EQ(cmp_i64(w(static_cast<uint64_t>(-1)), w(1)), -1);
  EXPECT_EQ(cmp_double(1.5, 2.0), -1);
  EXPECT_EQ(cmp_double(2.0, 2.0), 0);
  EXPECT_EQ(cmp_double(3.0, 2.0), 1);
  // A NaN on the left is pinned to -1.
  EXPECT_EQ(cmp_double(std::nan(""), 1.0), -1);
}

TEST(Cmp2, SearchComparatorsTakeTheKeyFirst) {
  const uint8_t b = 9;
  // Only the key's low 8 bits take part, so 0x109 matches the stored byte 9.
  EXPECT_EQ(cmp2_val_get_find_proc(VALUE_TYPE_U8_P)(w(0x109), &b), 0);  // low 8 bits of the key
  const int32_t i = -3;
  EXPECT_EQ(cmp2_val_get_find_proc(VALUE_TYPE_I32_P)(w(static_cast<uint32_t>(-3)), &i), 0);
  // The table's 64-bit row compares a 32-bit key; the full-width one does not
  // confuse 2^32 + 1 with 1.
  const uint64_t big = 0x100000001ull;
  EXPECT_EQ(cmp2_val_get_find_proc(VALUE_TYPE_U64_P)(w(1), &big), -1);
  EXPECT_EQ(cmp2_u64(w(0x100000001ull), &big), 0);
  EXPECT_EQ(cmp2_u64(w(1), &big), -1);
  const int64_t neg = -5;
  // Key 1 against a stored -5 compares as greater.
  EXPECT_EQ(cmp2_i64_lo32(w(1), &neg), 1);
  int x;
  const void* stored = &x;
  // For pointer types the stored element is itself a pointer, so its address is passed.
  EXPECT_EQ(cmp2_val_get_find_proc(VALUE_TYPE_PTR_P)(&x, &stored), 0);
  const char* text = "key";
  EXPECT_EQ(cmp2_val_get_find_proc(VALUE_TYPE_STRING_P)("key", &text), 0);
  struct named {
    const char* name;
  } rec{"key"};
  const named* prec = &rec;
  // cmp2_name compares the key text with the name field of the record that the stored pointer
  // points to.
  EXPECT_EQ(cmp2_name("key", &prec), 0);
  EXPECT_LT(cmp2_name("kex", &prec), 0);
}

TEST(CmpArrayGetProc, ModeBits) {
  const char* t[] = {"b", "a"};
  // Mode bits 1 and 2 each give a comparator that sorts "b" after "a". Mode 3 with the descending
  // argument reverses that.
  EXPECT_GT(cmp_array_get_proc(1, nullptr, 0)(&t[0], &t[1]), 0);
  EXPECT_GT(cmp_array_get_proc(2, nullptr, 0)(&t[0], &t[1]), 0);
  EXPECT_LT(cmp_array_get_proc(3, nullptr, 1)(&t[0], &t[1]), 0);
  EXPECT_EQ(cmp_array_get_proc(4, nullptr, 0), cmp_ptr_p);
  EXPECT_EQ(cmp_array_get_proc(4, nullptr, 1), cmp_ptr_p_desc);
  EXPECT_EQ(cmp_array_get_proc(8, nullptr, 0), cmp_name_p);
  EXPECT_EQ(cmp_array_get_proc(8, cmp_u8_p, 1), cmp_u8_p);  // a caller's comparator wins
  stderr_capture cap;
  // The unknown mode returns null and is logged in hex.
  EXPECT_EQ(cmp_array_get_proc(0x10, nullptr, 0), nullptr);
  EXPECT_NE(cap.text().find("mode=0x10 not support"), std::string::npos);
}

}  // namespace

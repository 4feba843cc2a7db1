// Comparators chosen by value type, and search comparators.
//
// A comparator returns below 0, 0 or above 0 as its first argument is below,
// equal to or above its second. The numeric ones return exactly -1, 0 or 1;
// the text ones the byte difference of strcmp. Every descending form swaps
// the sign of its ascending one.
//
// Comparators "at two addresses" (suffix _p) receive the addresses of two
// array elements, the form qsort passes. Comparators of values "passed
// directly" receive the values themselves in the two pointer words.
//
// Search comparators (prefix cmp2_) receive the key itself (in the pointer
// word) first and the address of an element second.
#pragma once

#include <cstdint>

using pl_cmp_fn = int (*)(const void* a, const void* b);
// The three-argument form adds the caller's context word.
using pl_cmp_r_fn = int (*)(const void* a, const void* b, void* ctx);

// Type codes of values; the typed values of the rule filter share them.
enum val_type : int32_t {
  VALUE_TYPE_U16_P = 7,   // 16-bit array elements (no comparator)
  VALUE_TYPE_U32_P = 11,  // unsigned 32-bit array elements (no comparator)
  VALUE_TYPE_U64 = 14,
  VALUE_TYPE_U64_P = 15,
  VALUE_TYPE_U32 = 16,
  VALUE_TYPE_U8_P = 17,
  VALUE_TYPE_I32 = 22,
  VALUE_TYPE_I32_P = 23,
  VALUE_TYPE_PTR = 24,
  VALUE_TYPE_PTR_P = 25,
  VALUE_TYPE_STRING = 28,
  VALUE_TYPE_STRING_P = 29,
};

// Values passed directly.
int cmp_u64(const void* a, const void* b);
int cmp_u64_desc(const void* a, const void* b);
int cmp_u32(const void* a, const void* b);
int cmp_u32_desc(const void* a, const void* b);
int cmp_i32(const void* a, const void* b);
int cmp_i32_desc(const void* a, const void* b);
int cmp_i64(const void* a, const void* b);
int cmp_i64_desc(const void* a, const void* b);
int cmp_ptr(const void* a, const void* b);  // address order
int cmp_ptr_desc(const void* a, const void* b);
int cmp_str(const void* a, const void* b);  // two texts
int cmp_str_desc(const void* a, const void* b);
// Two doubles; -1 also when they are unordered (NaN).
int cmp_double(double a, double b);

// Values at two addresses.
int cmp_u64_p(const void* a, const void* b);
int cmp_u64_p_desc(const void* a, const void* b);
int cmp_u8_p(const void* a, const void* b);
int cmp_u8_p_desc(const void* a, const void* b);
int cmp_i32_p(const void* a, const void* b);
int cmp_i32_p_desc(const void* a, const void* b);
int cmp_i64_p(const void* a, const void* b);
int cmp_i64_p_desc(const void* a, const void* b);
int cmp_ptr_p(const void* a, const void* b);  // the pointers stored there
int cmp_ptr_p_desc(const void* a, const void* b);
int cmp_str_p(const void* a, const void* b);  // the text pointers stored there
int cmp_str_p_desc(const void* a, const void* b);
// Elements that point to records beginning with a text pointer.
int cmp_name_p(const void* a, const void* b);
int cmp_name_p_desc(const void* a, const void* b);

// Search comparators: key first, element address second.
int cmp2_u8(const void* key, const void* elem);   // low 8 bits of the key
int cmp2_i32(const void* key, const void* elem);  // signed 32-bit key
// A 32-bit key (high word 0) against an unsigned 64-bit element.
int cmp2_u64_lo32(const void* key, const void* elem);
// The whole 64-bit key against an unsigned 64-bit element.
int cmp2_u64(const void* key, const void* elem);
// A 32-bit key (high word 0) against a signed 64-bit element.
int cmp2_i64_lo32(const void* key, const void* elem);
int cmp2_ptr(const void* key, const void* elem);   // key pointer vs stored pointer
int cmp2_str(const void* key, const void* elem);   // key text vs stored text pointer
int cmp2_name(const void* key, const void* elem);  // key text vs a record's first text

// The ascending (desc 0) or descending comparator of a value type; null, with
// "val_type=%d not support" logged, for a type without comparators.
pl_cmp_fn cmp_val_get_proc(int val_type, int desc);
// The search comparator of a value type (15: the 32-bit key form); null, with
// the same log line, for a type without one.
pl_cmp_fn cmp2_val_get_find_proc(int val_type);

// Comparator for arrays of pointers by mode bits: a non-null `fn` wins; else
// mode & 3: text pointers; mode & 4: pointer values; mode & 8: pointers to
// records that begin with a text pointer. Null, logged, when no bit matches.
pl_cmp_fn cmp_array_get_proc(int mode, pl_cmp_fn fn, int desc);

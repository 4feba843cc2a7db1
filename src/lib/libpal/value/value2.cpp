/*
 * Reads and changes value2 values by switching on their type code. The numeric getters convert any
 * of the five numeric kinds to the requested width. Doubles are held at the target's nearest end,
 * not cast out of range. The text calls handle only the two int kinds. A type a call does not
 * handle is logged with a stack dump and yields -1 or its conversion.
 */
#include "libpal/value/value2.h"

#include <cstdint>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

void bad_type(const value2* v) {
  LOG_ERR("unsupport type=%d\n", v->type);
  pl_dump_stack();
}

// A double outside the target's range has no defined conversion: it is
// held at the nearest end (NaN gives 0).
constexpr double kTwo63 = 9223372036854775808.0;
int64_t double_to_i64(double d) {
  // Only NaN compares unequal to itself.
  if (!(d == d)) return 0;
  // kTwo63 is 2^63, exact in a double, so the checks keep every cast below in range and the cast
  // truncates toward zero.
  if (d >= kTwo63) return INT64_MAX;
  if (d < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(d);
}
uint64_t double_to_u64(double d) {
  if (!(d == d) || d <= 0) return 0;
  // 2 * kTwo63 is 2^64, one past UINT64_MAX.
  if (d >= 2 * kTwo63) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

}  // namespace

uint64_t value2_get_u64(const value2* v) {
  switch (v->type) {
    // Sign-extends first: -1 becomes UINT64_MAX, not 4294967295.
    case VAL2_I32: return static_cast<uint64_t>(static_cast<int64_t>(v->v.i32));
    case VAL2_U32: return v->v.u32;
    case VAL2_I64: return static_cast<uint64_t>(v->v.i64);
    case VAL2_U64: return v->v.u64;
    // A negative double goes through the signed conversion and wraps: -1.0 gives UINT64_MAX rather
    // than 0.
    case VAL2_DOUBLE: return static_cast<uint64_t>(v->v.d < 0 ? static_cast<uint64_t>(double_to_i64(v->v.d))
                                                              : double_to_u64(v->v.d));
    default: bad_type(v); return static_cast<uint64_t>(-1);
  }
}

int64_t value2_get_i64(const value2* v) {
  switch (v->type) {
    case VAL2_I32: return v->v.i32;
    case VAL2_U32: return v->v.u32;
    case VAL2_I64: return v->v.i64;
    case VAL2_U64: return static_cast<int64_t>(v->v.u64);
    case VAL2_DOUBLE: return double_to_i64(v->v.d);
    default: bad_type(v); return -1;
  }
}

double value2_get_double(const value2* v) {
  switch (v->type) {
    case VAL2_I32: return v->v.i32;
    case VAL2_U32: return v->v.u32;
    case VAL2_I64: return static_cast<double>(v->v.i64);
    case VAL2_U64: return static_cast<double>(v->v.u64);
    case VAL2_DOUBLE: return v->v.d;
    default: bad_type(v); return -1.0;
  }
}

int value2_set_str(value2* v, const char* text) {
  switch (v->type) {
    // Only the inline int and the pointed-to int take text; every other type returns -1 unchanged.
    case VAL2_INT: v->v.i32 = str_atoi(text); return 0;
    case VAL2_INT_P: *v->v.pint = str_atoi(text); return 0;
    default: bad_type(v); return -1;
  }
}

int value2_get_str(const value2* v, char* buf, size_t size) {
  switch (v->type) {
    case VAL2_INT: return str_sprintf_s(buf, size, "%d", v->v.i32);
    case VAL2_INT_P: return str_sprintf_s(buf, size, "%d", *v->v.pint);
    default: bad_type(v); return -1;
  }
}

int value2_minus(value2* v) {
  switch (v->type) {
    case VAL2_I32:
      // A value that is already negative is left as it is and reported as -2. The parser in
      // value_num.cpp treats that as overflow.
      if (v->v.i32 < 0) return -2;
      v->v.i32 = -v->v.i32;
      return 0;
    case VAL2_I64:
      if (v->v.i64 < 0) return -2;
      v->v.i64 = -v->v.i64;
      return 0;
    // Unsigned negation wraps modulo 2^32: 5 becomes 4294967291.
    case VAL2_U32: v->v.u32 = 0u - v->v.u32; return 0;
    case VAL2_U64: v->v.u64 = 0u - v->v.u64; return 0;
    case VAL2_DOUBLE:
      if (v->v.d < 0) return -2;
      v->v.d = -v->v.d;
      return 0;
    default: bad_type(v); return -1;
  }
}

// Only the code changes; the union's bits are then read as the new type.
void value2_set_type(value2* v, int32_t code) { v->type = code; }

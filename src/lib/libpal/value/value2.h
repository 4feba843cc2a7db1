// value2: a typed value (integer of a given width and sign, double, text or
// a pointer to an int) with its conversions, and the number parser that
// reads the usual source-code notations into one.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
  VAL2_U8 = 2,
  VAL2_U16 = 6,
  VAL2_I32 = 8,
  VAL2_U32 = 10,
  VAL2_I64 = 12,
  VAL2_U64 = 14,
  VAL2_INT = 22,    // int held inline
  VAL2_INT_P = 23,  // pointer to an int
  VAL2_DOUBLE = 26,
  VAL2_STR = 28,
};

struct value2 {
  int32_t type;
  union {
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    double d;
    int* pint;
    const char* str;
    void* ptr;
  } v;
};

// Parses `text` (trimmed) into out and returns out. Base 0 detects 0x, 0b
// and a leading 0 (octal); "0x"/"0b" after the sign switch the base in any
// case. Integers take the narrowest of signed 32, unsigned 32, signed 64,
// unsigned 64 bits that holds them (U and LL suffixes adjust); a fraction or
// exponent gives a double. On any error out is unsigned 64-bit 0; `report`
// logs the error.
value2* str_parse_all_number_imp(value2* out, const char* text, int base, int report);
uint64_t str_num_get_u64(const char* text);
int64_t str_num_get_i64(const char* text);
double str_num_get_double(const char* text);
uint64_t str_num_get_hex_u64(const char* text);

uint64_t value2_get_u64(const value2* v);
int64_t value2_get_i64(const value2* v);
double value2_get_double(const value2* v);
int value2_set_str(value2* v, const char* text);
int value2_get_str(const value2* v, char* buf, size_t size);
// Negates in its type; -2 when a signed value or double was negative
// before, -1 for a type that cannot be negated.
int value2_minus(value2* v);
void value2_set_type(value2* v, int32_t code);

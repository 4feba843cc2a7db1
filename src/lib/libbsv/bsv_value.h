// Schemas of structured records and the decoder that reads their fields.
//
// A schema is "name-type,..." with types u8, u16, u32, u64 and str; a str
// item names '|'-separated string fields, which come last, as NUL-terminated
// texts back to back. Fixed fields are packed without padding in the
// record type's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/value2.h"

struct str_map;

struct bsv_field {
  char name[32];
  int32_t type;    // VAL2_U8, VAL2_U16, VAL2_U32, VAL2_U64, VAL2_STR
  int32_t width;   // 1, 2, 4, 8; -1 for strings
  int32_t offset;  // later strings: where the last read found them, or -1
};

struct bsv_value {
  const char* schema;  // borrowed
  int32_t count_idx;
  int32_t str_idx;  // first string field, or count_idx when none
  int32_t endian;   // 1 big-endian, 0 little-endian
  bsv_field* val;
  str_map* names;  // name -> index + 1
};

// Field count of a schema, or -1; fills the decoder's table when given.
int value_get_info(bsv_value* dec, const char* schema);
bsv_value* bsv_value_init(const char* schema, int endian);
void bsv_value_exit(bsv_value* dec);
int bsv_value_get_count(const bsv_value* dec);
const bsv_field* bsv_value_get_name(const bsv_value* dec, int idx);
// Fields never read outside [rec, rec + len): a field beyond it is 0, or an
// empty text. A decoder serves one thread at a time.
int bsv_value_get(value2* out, bsv_value* dec, const void* rec, size_t len, int idx);
uint8_t bsv_value_get_u8(bsv_value* dec, const void* rec, size_t len, int idx);
uint16_t bsv_value_get_u16(bsv_value* dec, const void* rec, size_t len, int idx);
uint32_t bsv_value_get_u32(bsv_value* dec, const void* rec, size_t len, int idx);
uint64_t bsv_value_get_u64(bsv_value* dec, const void* rec, size_t len, int idx);
const char* bsv_value_get_str(bsv_value* dec, const void* rec, size_t len, int idx);
int bsv_value_get_by_name(bsv_value* dec, const void* rec, size_t len, const char* name, value2* out);
int bsv_value_clear_word(uint32_t* out);

/*
 * Provides three-way comparators in one pl_cmp_fn signature and lookups that pick one by value
 * type or array mode. Plain forms compare values carried in the pointer word itself, _p forms read
 * the values the pointers address, and cmp2 forms compare a search key against an array element.
 * Each descending form negates its ascending one. The lookups log and return null for any type or
 * mode they do not know.
 */
#include "libpal/basic/cmp.h"

#include <cstring>

#include "libpal/os/os_assert.h"

// Values "passed directly" travel in a pointer word; a 64-bit value needs a
// 64-bit word.
static_assert(sizeof(uintptr_t) >= sizeof(uint64_t), "64-bit values are passed in pointer words");

namespace {

// Returns only -1, 0 or 1, never a difference, so 64-bit values cannot overflow an int and
// negating for the descending forms stays in range.
template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The value carried in the pointer word, truncated to T: for uint32_t the words 0x100000002 and 2
// both give 2 and compare equal.
template <typename T>
T word(const void* p) {
  return static_cast<T>(reinterpret_cast<uintptr_t>(p));
}

// memcpy reads the addressed value without any alignment requirement on it.
template <typename T>
T load(const void* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// strcmp whose result is the difference of the first unequal bytes (as
// unsigned), whichever C library is underneath.
int text_cmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  // For example "ab" against "a" stops at 'b' and the terminator and gives 98; bytes above 127
  // sort after all ASCII.
  return *x - *y;
}

// elem points to a pointer to a record, and the record's first word is read as its name text.
const char* name_of_record(const void* elem) { return load<const char*>(load<const void*>(elem)); }

struct cmp_row {
  int type;
  pl_cmp_fn asc;
  pl_cmp_fn desc;
};

// Table of cmp_val_get_proc; a type absent from it gets no comparator.
constexpr cmp_row kRows[] = {
    {VALUE_TYPE_U64, cmp_u64, cmp_u64_desc},    {VALUE_TYPE_U64_P, cmp_u64_p, cmp_u64_p_desc},
    {VALUE_TYPE_U32, cmp_u32, cmp_u32_desc},    {VALUE_TYPE_U8_P, cmp_u8_p, cmp_u8_p_desc},
    {VALUE_TYPE_I32, cmp_i32, cmp_i32_desc},    {VALUE_TYPE_I32_P, cmp_i32_p, cmp_i32_p_desc},
    {VALUE_TYPE_PTR, cmp_ptr, cmp_ptr_desc},    {VALUE_TYPE_PTR_P, cmp_ptr_p, cmp_ptr_p_desc},
    {VALUE_TYPE_STRING, cmp_str, cmp_str_desc}, {VALUE_TYPE_STRING_P, cmp_str_p, cmp_str_p_desc},
};

}  // namespace

int cmp_u64(const void* a, const void* b) { return three_way(word<uint64_t>(a), word<uint64_t>(b)); }
int cmp_u64_desc(const void* a, const void* b) { return -cmp_u64(a, b); }
int cmp_u32(const void* a, const void* b) { return three_way(word<uint32_t>(a), word<uint32_t>(b)); }
int cmp_u32_desc(const void* a, const void* b) { return -cmp_u32(a, b); }
int cmp_i32(const void* a, const void* b) { return three_way(word<int32_t>(a), word<int32_t>(b)); }
int cmp_i32_desc(const void* a, const void* b) { return -cmp_i32(a, b); }
int cmp_i64(const void* a, const void* b) { return three_way(word<int64_t>(a), word<int64_t>(b)); }
int cmp_i64_desc(const void* a, const void* b) { return -cmp_i64(a, b); }
int cmp_ptr(const void* a, const void* b) { return three_way(word<uintptr_t>(a), word<uintptr_t>(b)); }
int cmp_ptr_desc(const void* a, const void* b) { return -cmp_ptr(a, b); }
int cmp_str(const void* a, const void* b) {
  return text_cmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
int cmp_str_desc(const void* a, const void* b) { return -cmp_str(a, b); }
// Any comparison with a NaN falls to -1: cmp_double(NaN, 1) and cmp_double(1, NaN) are both -1.
int cmp_double(double a, double b) { return a > b ? 1 : (a == b ? 0 : -1); }

int cmp_u64_p(const void* a, const void* b) { return three_way(load<uint64_t>(a), load<uint64_t>(b)); }
int cmp_u64_p_desc(const void* a, const void* b) { return -cmp_u64_p(a, b); }
int cmp_u8_p(const void* a, const void* b) { return three_way(load<uint8_t>(a), load<uint8_t>(b)); }
int cmp_u8_p_desc(const void* a, const void* b) { return -cmp_u8_p(a, b); }
int cmp_i32_p(const void* a, const void* b) { return three_way(load<int32_t>(a), load<int32_t>(b)); }
int cmp_i32_p_desc(const void* a, const void* b) { return -cmp_i32_p(a, b); }
int cmp_i64_p(const void* a, const void* b) { return three_way(load<int64_t>(a), load<int64_t>(b)); }
int cmp_i64_p_desc(const void* a, const void* b) { return -cmp_i64_p(a, b); }
int cmp_ptr_p(const void* a, const void* b) { return three_way(load<uintptr_t>(a), load<uintptr_t>(b)); }
int cmp_ptr_p_desc(const void* a, const void* b) { return -cmp_ptr_p(a, b); }
int cmp_str_p(const void* a, const void* b) { return text_cmp(load<const char*>(a), load<const char*>(b)); }
int cmp_str_p_desc(const void* a, const void* b) { return -cmp_str_p(a, b); }
int cmp_name_p(const void* a, const void* b) { return text_cmp(name_of_record(a), name_of_record(b)); }
int cmp_name_p_desc(const void* a, const void* b) { return -cmp_name_p(a, b); }

// The cmp2 forms take the search key in the word (or as a text) and the element by pointer, as a
// search over an array of stored values calls them.
int cmp2_u8(const void* key, const void* elem) { return three_way(word<uint8_t>(key), load<uint8_t>(elem)); }
int cmp2_i32(const void* key, const void* elem) { return three_way(word<int32_t>(key), load<int32_t>(elem)); }
int cmp2_u64_lo32(const void* key, const void* elem) {
  // Only the key's low 32 bits are used, widened to 64: a key word 0x100000005 looks for 5.
  return three_way(uint64_t{word<uint32_t>(key)}, load<uint64_t>(elem));
}
int cmp2_u64(const void* key, const void* elem) {
  return three_way(word<uint64_t>(key), load<uint64_t>(elem));
}
int cmp2_i64_lo32(const void* key, const void* elem) {
  // The low 32 bits are zero-extended, so a key of -1 looks for 4294967295, not -1.
  return three_way(int64_t{word<uint32_t>(key)}, load<int64_t>(elem));
}
int cmp2_ptr(const void* key, const void* elem) {
  return three_way(reinterpret_cast<uintptr_t>(key), load<uintptr_t>(elem));
}
int cmp2_str(const void* key, const void* elem) {
  return text_cmp(static_cast<const char*>(key), load<const char*>(elem));
}
int cmp2_name(const void* key, const void* elem) {
  return text_cmp(static_cast<const char*>(key), name_of_record(elem));
}

pl_cmp_fn cmp_val_get_proc(int val_type, int desc) {
  // Linear scan of the table; desc picks the negated form.
  for (const cmp_row& r : kRows) {
    if (r.type == val_type) return desc ? r.desc : r.asc;
  }
  // An unlisted type is logged with a stack dump and the caller gets null.
  LOG_ERR("val_type=%d not support\n", val_type);
  pl_dump_stack();
  return nullptr;
}

pl_cmp_fn cmp2_val_get_find_proc(int val_type) {
  switch (val_type) {
    case VALUE_TYPE_U8_P:
      return cmp2_u8;
    case VALUE_TYPE_I32_P:
      return cmp2_i32;
    // U64_P searches use the low-32-bit key form, so a key above 2^32 - 1 is truncated before
    // comparing.
    case VALUE_TYPE_U64_P:
      return cmp2_u64_lo32;
    case VALUE_TYPE_PTR_P:
      return cmp2_ptr;
    case VALUE_TYPE_STRING_P:
      return cmp2_str;
    default:
      break;
  }
  LOG_ERR("val_type=%d not support\n", val_type);
  pl_dump_stack();
  return nullptr;
}

pl_cmp_fn cmp_array_get_proc(int mode, pl_cmp_fn fn, int desc) {
  // An explicit comparator always wins; otherwise the mode bits are tested in order, so mode 5
  // (bits 0 and 2) picks text pointers and bit 2 is ignored.
  if (fn) return fn;
  if (mode & 3) return desc ? cmp_str_p_desc : cmp_str_p;
  if (mode & 4) return desc ? cmp_ptr_p_desc : cmp_ptr_p;
  if (mode & 8) return desc ? cmp_name_p_desc : cmp_name_p;
  LOG_ERR("mode=0x%x not support\n", mode);
  pl_dump_stack();
  return nullptr;
}

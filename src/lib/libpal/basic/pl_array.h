// Growable arrays of plain values, one family per element type: bytes,
// signed 32-bit, 16-bit, unsigned 32-bit, unsigned 64-bit and pointers.
//
// An array holds capacity + 1 slots and every slot from count on is zero, so
// the slot after the last element always reads 0 (a pointer array doubles as
// a null-terminated list). Growth doubles the capacity; a failed growth
// leaves the array as it was and returns -1. Index errors return -1 quietly.
//
// Every family has the operations below, named pl_<family>_array_<op>:
//   new(capacity)              capacity 0 means 8; null when memory runs out
//   push_back(arr, v)          0 or -1
//   insert(arr, idx, v)        idx may equal count (append); above: -1
//   erase(arr, idx)            idx -1: the last; an empty array gives 0
//   erase_range(arr, start, n) n -1 (or too many): all from start on
//   remove(arr, v)             the removed element's former index, or -1
//   find(arr, v), count(arr, v)
//   free(arr)                  the record and its slots (not pointed-to objects)
//   clear(arr)                 count 0, capacity kept
//   sort(arr, desc)            not stable; -1 when the family has no comparator
//   order(arr)                 PL_ORDER_* of sort.h; -1 without a comparator
//   reverse(arr)
//   unique(arr)                drops neighbours equal to the last kept; new count
//   bsearch(arr, key)          index of an equal element of a sorted array, or -1
//   get(arr, idx, &v)          0, or -1 when idx is not below count
// The 16-bit and unsigned 32-bit families have no comparators: their sort,
// order and bsearch log "not support" and return -1.
#pragma once

#include <cstdint>

#include "libpal/basic/cmp.h"

#define PL_ARRAY_DECLARE(name, T)                                \
  struct name {                                                  \
    T* items;                                                    \
    int32_t count;                                               \
    int32_t capacity;                                            \
  };                                                             \
  name* name##_new(int32_t capacity);                            \
  int name##_push_back(name* arr, T value);                      \
  int name##_insert(name* arr, uint32_t idx, T value);           \
  int name##_erase(name* arr, uint32_t idx);                     \
  int name##_erase_range(name* arr, uint32_t start, uint32_t n); \
  int name##_remove(name* arr, T value);                         \
  int name##_find(const name* arr, T value);                     \
  int name##_count(const name* arr, T value);                    \
  void name##_free(name* arr);                                   \
  void name##_clear(name* arr);                                  \
  int name##_sort(name* arr, int desc);                          \
  int name##_order(const name* arr);                             \
  void name##_reverse(name* arr);                                \
  int name##_unique(name* arr);                                  \
  int name##_bsearch(const name* arr, T key);                    \
  int name##_get(const name* arr, uint32_t idx, T* value);

PL_ARRAY_DECLARE(pl_u8_array, uint8_t)
PL_ARRAY_DECLARE(pl_i32_array, int32_t)
PL_ARRAY_DECLARE(pl_u16_array, uint16_t)
PL_ARRAY_DECLARE(pl_u32_array, uint32_t)
PL_ARRAY_DECLARE(pl_u64_array, uint64_t)
PL_ARRAY_DECLARE(pl_ptr_array, void*)

// pl_qsort with a caller comparator that receives two element addresses.
int pl_ptr_array_sort_by(pl_ptr_array* arr, pl_cmp_fn cmp);
// Index of `ptr` in a plain array of `count` pointers, or -1.
int pl_ptr_find(void* const* items, int count, const void* ptr);

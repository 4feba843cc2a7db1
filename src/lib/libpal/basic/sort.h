// Sorting, order tests, de-duplication and searches over arrays of
// fixed-size elements.
//
// Two-argument comparators receive two element addresses; the _r forms add
// the caller's context word as a third argument. Search comparators (see
// cmp.h) receive the key first and an element address second. Index results
// are -1 when nothing matches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/cmp.h"

// Algorithms of pl_qsort_r.
enum : int {
  PL_SORT_NONE = 0,
  PL_SORT_QUICK3 = 1,      // three-way quicksort, not stable
  PL_SORT_QUICK_ITER = 2,  // iterative quicksort, not stable
  PL_SORT_TIM = 3,         // TimSort, stable
};

// Three-way quicksort; not stable.
void pl_qsort(void* base, size_t n, size_t size, pl_cmp_fn cmp);
// Sorts with the algorithm `type`; 0 on success, -1 when TimSort could not
// get its merge buffer. An unknown type is a crit message (ends the process).
int pl_qsort_r(int type, void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx);
void pl_qsort3_r(void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx);

// Results of pl_sort_order.
enum : int {
  PL_ORDER_NONE = 0,   // rises and falls
  PL_ORDER_EQUAL = 1,  // all equal (also 0 or 1 element)
  PL_ORDER_ASC = 2,    // never falls, rises at least once
  PL_ORDER_DESC = 3,   // never rises, falls at least once
};
int pl_sort_order(const void* base, size_t n, size_t size, pl_cmp_fn cmp);

// Drops, in place, every element equal to the last one kept (the first of
// each run of equal neighbours stays); the dropped elements end up after the
// kept ones. Returns the number kept.
size_t pl_unique(void* base, size_t n, size_t size, pl_cmp_fn cmp);
// 1 when no two elements compare equal, 0 when two do, -1 when memory runs out.
int pl_is_unique(const void* base, size_t n, size_t size, pl_cmp_fn cmp);

// Binary search in an array sorted by `cmp`: the index of an equal element.
int64_t pl_bsearch(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp);
int64_t pl_bsearch_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx);
// Linear search: the index of the first equal element.
int64_t pl_lfind(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp);
int64_t pl_lfind_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx);
// Number of elements equal to the key.
size_t pl_count(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp);
size_t pl_count_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx);

// Ready-made ascending sorts.
void pl_qsort_bytes(uint8_t* base, size_t n);
void pl_qsort_texts(const char** base, size_t n);  // text order
void pl_qsort_by_name(void** base, size_t n);      // records beginning with a text pointer
void pl_qsort_ptrs(void** base, size_t n);         // address order

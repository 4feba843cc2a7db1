/*
 * Front ends over the pl_sort quicksorts and TimSort, plus order tests, de-duplication and
 * searches over raw arrays of size-byte elements. A two-argument comparator is adapted to the
 * three-argument form by call_plain, which gets the comparator's address as context, so each plain
 * entry point forwards to its _r twin. Element addresses are base plus index times size.
 */
#include "libpal/basic/sort.h"

#include <cstring>

#include "libpal/basic/sort_elem.h"
#include "libpal/env/malloc.h"
#include "libpal/pal_log.h"

namespace {

// Lets a two-argument comparator run where a three-argument one is expected;
// the context is the address of the comparator.
int call_plain(const void* a, const void* b, void* ctx) { return (*static_cast<pl_cmp_fn*>(ctx))(a, b); }

const char* elem_at(const void* base, size_t i, size_t size) {
  return static_cast<const char*>(base) + i * size;
}

}  // namespace

void pl_qsort(void* base, size_t n, size_t size, pl_cmp_fn cmp) {
  // &cmp points at this call's own parameter, which stays alive for the whole sort.
  pl_qsort3_r(base, n, size, call_plain, &cmp);
}

void pl_qsort3_r(void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx) {
  // A null base or comparator, a zero size or fewer than two elements leave the array as it is.
  if (!base || !cmp || size == 0 || n < 2) return;
  pl_sort::qsort3(base, n, size, {cmp, ctx});
}

int pl_qsort_r(int type, void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx) {
  switch (type) {
    case PL_SORT_NONE:
      return 0;
    case PL_SORT_QUICK3:
      pl_qsort3_r(base, n, size, cmp, ctx);
      return 0;
    case PL_SORT_QUICK_ITER:
      // The same guard as pl_qsort3_r, applied here because qsort_iter is called directly.
      if (base && cmp && size && n > 1) pl_sort::qsort_iter(base, n, size, {cmp, ctx});
      return 0;
    case PL_SORT_TIM:
      if (!base || !cmp || size == 0 || n < 2) return 0;
      // Only TimSort's result is passed on; the quicksort cases give 0.
      return pl_sort::timsort(base, n, size, {cmp, ctx});
    default:
      LOG_CRIT("type=%d invalid type\n", type);
      return -1;
  }
}

// Compares each neighbour pair once and stops as soon as both a rise and a fall were seen: 1,2,2
// gives ASC, 3,3 gives EQUAL, and 1,3,2 returns NONE at the second pair.
int pl_sort_order(const void* base, size_t n, size_t size, pl_cmp_fn cmp) {
  bool rises = false, falls = false;
  for (size_t i = 1; i < n; i++) {
    const int r = cmp(elem_at(base, i - 1, size), elem_at(base, i, size));
    if (r < 0) rises = true;
    if (r > 0) falls = true;
    if (rises && falls) return PL_ORDER_NONE;
  }
  if (rises) return PL_ORDER_ASC;
  return falls ? PL_ORDER_DESC : PL_ORDER_EQUAL;
}

size_t pl_unique(void* base, size_t n, size_t size, pl_cmp_fn cmp) {
  if (n < 2) return n;
  return pl_sort::dispatch_size(size, [&](auto e) {
    size_t kept = 1;
    for (size_t i = 1; i < n; i++) {
      // Compared with the last kept element, not the input neighbour: 1,1,2,2,3 becomes 1,2,3,2,1
      // with 3 kept, the dropped 2 and 1 swapped behind the kept ones.
      if (cmp(e.at(base, kept - 1), e.at(base, i)) == 0) continue;
      e.swap(e.at(base, kept++), e.at(base, i));
    }
    return kept;
  });
}

int pl_is_unique(const void* base, size_t n, size_t size, pl_cmp_fn cmp) {
  if (n < 2) return 1;
  // A sorted copy leaves the caller's order intact and turns the test into one pass over
  // neighbours.
  void* copy = os_malloc(n * size);
  if (!copy) return -1;
  memcpy(copy, base, n * size);
  pl_qsort(copy, n, size, cmp);
  int unique = 1;
  for (size_t i = 1; i < n && unique; i++) {
    if (cmp(elem_at(copy, i - 1, size), elem_at(copy, i, size)) == 0) unique = 0;
  }
  os_free(copy);
  return unique;
}

// Searches the half-open range [lo, hi); lo + (hi - lo) / 2 keeps the midpoint from overflowing.
// With duplicates, whichever equal element is met first is returned: for 1,2,2,2 and key 2, mid 2
// matches at once. An empty array gives -1.
int64_t pl_bsearch_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx) {
  if (!base || size == 0) return -1;
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int r = cmp(key, elem_at(base, mid, size), ctx);
    if (r == 0) return static_cast<int64_t>(mid);
    if (r > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

int64_t pl_bsearch(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp) {
  return pl_bsearch_r(key, base, n, size, call_plain, &cmp);
}

int64_t pl_lfind_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx) {
  for (size_t i = 0; i < n; i++) {
    if (cmp(key, elem_at(base, i, size), ctx) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t pl_lfind(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp) {
  return pl_lfind_r(key, base, n, size, call_plain, &cmp);
}

// Checks every element, unlike the searches, which stop at the first match.
size_t pl_count_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp, void* ctx) {
  size_t count = 0;
  for (size_t i = 0; i < n; i++) {
    if (cmp(key, elem_at(base, i, size), ctx) == 0) count++;
  }
  return count;
}

size_t pl_count(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp) {
  return pl_count_r(key, base, n, size, call_plain, &cmp);
}

void pl_qsort_bytes(uint8_t* base, size_t n) { pl_qsort(base, n, 1, cmp_u8_p); }
void pl_qsort_texts(const char** base, size_t n) { pl_qsort(base, n, sizeof *base, cmp_str_p); }
void pl_qsort_by_name(void** base, size_t n) { pl_qsort(base, n, sizeof *base, cmp_name_p); }
void pl_qsort_ptrs(void** base, size_t n) { pl_qsort(base, n, sizeof *base, cmp_ptr_p); }

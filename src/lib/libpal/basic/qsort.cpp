// The two quicksorts: the three-way one behind pl_qsort and the iterative one.
#include <algorithm>
#include <cstdint>

#include "libpal/basic/sort_elem.h"

namespace pl_sort {
namespace {

// Swaps each element backwards while its left neighbour is greater.
template <size_t W>
void insertion_sort(elem<W> e, char* base, size_t n, cmp_call cmp) {
  for (size_t i = 1; i < n; i++) {
    for (size_t j = i; j > 0 && cmp(e.at(base, j - 1), e.at(base, j)) > 0; j--) {
      e.swap(e.at(base, j - 1), e.at(base, j));
    }
  }
}

// Index of the median of the elements at i, j and k.
template <size_t W>
size_t median3(elem<W> e, char* base, size_t i, size_t j, size_t k, cmp_call cmp) {
  char* a = e.at(base, i);
  char* b = e.at(base, j);
  char* c = e.at(base, k);
  if (cmp(a, b) < 0) {
    if (cmp(b, c) < 0) return j;
    return cmp(a, c) < 0 ? k : i;
  }
  if (cmp(b, c) > 0) return j;
  return cmp(a, c) > 0 ? k : i;
}

template <size_t W>
void qsort3_imp(elem<W> e, char* base, size_t n, cmp_call cmp) {
  while (n > 9) {
    const size_t m = median3(e, base, 1, n / 2, n - 2, cmp);
    char* pivot = e.at(base, n - 1);
    e.swap(e.at(base, m), pivot);

    // Bentley-McIlroy partition of [0, n-1): equal elements gather at both
    // ends, [0,a) and (d,n-2]; below-pivot ones in [a,b), above in (c,d].
    ptrdiff_t a = 0, b = 0, c = static_cast<ptrdiff_t>(n) - 2, d = c;
    for (;;) {
      int r;
      while (b <= c && (r = cmp(e.at(base, b), pivot)) <= 0) {
        if (r == 0) e.swap(e.at(base, a++), e.at(base, b));
        b++;
      }
      while (b <= c && (r = cmp(e.at(base, c), pivot)) >= 0) {
        if (r == 0) e.swap(e.at(base, c), e.at(base, d--));
        c--;
      }
      if (b > c) break;
      e.swap(e.at(base, b++), e.at(base, c--));
    }
    // Both equal blocks (the pivot joins the right one) move to the middle.
    const ptrdiff_t end = static_cast<ptrdiff_t>(n);
    ptrdiff_t s = std::min(a, b - a);
    e.swap_n(e.at(base, 0), e.at(base, b - s), s);
    s = std::min(d - c, end - 1 - d);
    e.swap_n(e.at(base, b), e.at(base, end - s), s);

    const size_t below = static_cast<size_t>(b - a);
    const size_t above = static_cast<size_t>(d - c);
    char* above_base = e.at(base, n - above);
    // Recursing into the smaller side bounds the stack depth by log2(n).
    if (below <= above) {
      qsort3_imp(e, base, below, cmp);
      base = above_base;
      n = above;
    } else {
      qsort3_imp(e, above_base, above, cmp);
      n = below;
    }
  }
  insertion_sort(e, base, n, cmp);
}

// Ranges of this many elements or fewer are left to the final insertion pass.
constexpr size_t kIterMin = 4;

template <size_t W>
void qsort_iter_imp(elem<W> e, char* base, size_t n, cmp_call cmp) {
  if (n < 2) return;
  struct range {
    size_t lo, hi;  // inclusive
  };
  // Pushing the larger part and going on with the smaller bounds the stack.
  range stack[64];
  size_t top = 0;
  range cur{0, n - 1};
  for (;;) {
    if (cur.hi - cur.lo + 1 > kIterMin) {
      const size_t lo = cur.lo, hi = cur.hi, mid = lo + (hi - lo) / 2;
      // Orders first, middle and last; the median goes next to the last
      // element as the pivot, both ends then act as sentinels.
      if (cmp(e.at(base, mid), e.at(base, lo)) < 0) e.swap(e.at(base, mid), e.at(base, lo));
      if (cmp(e.at(base, hi), e.at(base, mid)) < 0) {
        e.swap(e.at(base, hi), e.at(base, mid));
        if (cmp(e.at(base, mid), e.at(base, lo)) < 0) e.swap(e.at(base, mid), e.at(base, lo));
      }
      char* pivot = e.at(base, hi - 1);
      e.swap(e.at(base, mid), pivot);
      size_t i = lo, j = hi - 1;
      for (;;) {
        while (cmp(e.at(base, ++i), pivot) < 0) {
        }
        while (cmp(e.at(base, --j), pivot) > 0) {
        }
        if (i >= j) break;
        e.swap(e.at(base, i), e.at(base, j));
      }
      e.swap(e.at(base, i), pivot);
      range left{lo, i - 1}, right{i + 1, hi};
      if (left.hi - left.lo > right.hi - right.lo) std::swap(left, right);
      stack[top++] = right;
      cur = left;
      continue;
    }
    if (top == 0) break;
    cur = stack[--top];
  }
  // The smallest element lies among the first five: it becomes the sentinel
  // of one insertion pass over the whole array.
  size_t least = 0;
  for (size_t i = 1; i < std::min<size_t>(5, n); i++) {
    if (cmp(e.at(base, i), e.at(base, least)) < 0) least = i;
  }
  e.swap(e.at(base, 0), e.at(base, least));
  insertion_sort(e, base, n, cmp);
}

}  // namespace

void qsort3(void* base, size_t n, size_t size, cmp_call cmp) {
  dispatch_size(size, [&](auto e) { qsort3_imp(e, static_cast<char*>(base), n, cmp); });
}

void qsort_iter(void* base, size_t n, size_t size, cmp_call cmp) {
  dispatch_size(size, [&](auto e) { qsort_iter_imp(e, static_cast<char*>(base), n, cmp); });
}

}  // namespace pl_sort

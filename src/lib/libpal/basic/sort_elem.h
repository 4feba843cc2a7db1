// Internal to the sorts: element access specialised on the element size.
//
// Each sort is one template over the width W; W == 0 stands for a size only
// known at run time. The entry points dispatch the common sizes 4, 8 and 16
// to their own instantiation so that copies and exchanges compile to plain
// loads and stores.
#pragma once

#include <cstddef>
#include <cstring>

#include "libpal/basic/cmp.h"

namespace pl_sort {

template <size_t W>
struct elem {
  size_t size;  // only read when W == 0

  size_t sz() const {
    if constexpr (W != 0) {
      return W;
    } else {
      return size;
    }
  }
  char* at(void* base, size_t i) const { return static_cast<char*>(base) + i * sz(); }
  void copy(void* dst, const void* src) const { memcpy(dst, src, sz()); }
  // Copies `count` elements; the ranges may overlap.
  void move(void* dst, const void* src, size_t count) const { memmove(dst, src, count * sz()); }
  void swap(void* a, void* b) const {
    if (a == b) return;
    if constexpr (W != 0) {
      unsigned char t[W];
      memcpy(t, a, W);
      memcpy(a, b, W);
      memcpy(b, t, W);
    } else {
      auto* x = static_cast<unsigned char*>(a);
      auto* y = static_cast<unsigned char*>(b);
      for (size_t i = 0; i < size; i++) {
        const unsigned char t = x[i];
        x[i] = y[i];
        y[i] = t;
      }
    }
  }
  // Exchanges the blocks of `count` elements at a and b (not overlapping).
  void swap_n(void* a, void* b, size_t count) const {
    for (size_t i = 0; i < count; i++) swap(at(a, i), at(b, i));
  }
};

// A three-argument comparator with its context.
struct cmp_call {
  pl_cmp_r_fn fn;
  void* ctx;
  int operator()(const void* a, const void* b) const { return fn(a, b, ctx); }
};

// Calls f(elem<W>{size}) with W chosen from the common sizes.
template <typename F>
auto dispatch_size(size_t size, F&& f) {
  switch (size) {
    case 4:
      return f(elem<4>{4});
    case 8:
      return f(elem<8>{8});
    case 16:
      return f(elem<16>{16});
    default:
      return f(elem<0>{size});
  }
}

void qsort3(void* base, size_t n, size_t size, cmp_call cmp);
void qsort_iter(void* base, size_t n, size_t size, cmp_call cmp);
// 0, or -1 when the merge buffer cannot be had.
int timsort(void* base, size_t n, size_t size, cmp_call cmp);

}  // namespace pl_sort

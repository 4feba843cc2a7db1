// Makes the allocation hooks fail on demand, for the out-of-memory paths of
// the containers. Install in a test with `fail_alloc guard;`.
#pragma once

#include <atomic>
#include <cstdlib>

#include "libpal/env/malloc.h"

class fail_alloc {
 public:
  // The number of allocations that still succeed (-1: all of them).
  static inline std::atomic<long> budget{-1};
  // Called before an allocation is refused (e.g. to act like the logger).
  static inline void (*on_fail)() = nullptr;

  fail_alloc() : saved_(pl_malloc_get()) {
    budget = -1;
    pl_malloc_init(do_malloc, do_realloc, saved_.free);
  }
  ~fail_alloc() {
    pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free);
    budget = -1;
    on_fail = nullptr;
  }
  fail_alloc(const fail_alloc&) = delete;
  fail_alloc& operator=(const fail_alloc&) = delete;

 private:
  static bool refuse() {
    long b = budget.load();
    while (b > 0 && !budget.compare_exchange_weak(b, b - 1)) {
    }
    if (b != 0) return false;
    if (on_fail) on_fail();
    return true;
  }
  static void* do_malloc(size_t n) { return refuse() ? nullptr : malloc(n); }
  static void* do_realloc(void* p, size_t n) { return refuse() ? nullptr : realloc(p, n); }
  pl_malloc_hooks saved_;
};

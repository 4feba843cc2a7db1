/*
 * Wraps a pl_ptr_array with an optional lock. Every operation other than init, exit and reset
 * holds a guard on the vector's mutex for its whole body. As a result, a lookup and the change
 * that depends on it, as in the unique push, happen as one step. The mutex exists only when
 * lock_on was set before init. Reset frees the array and the mutex and rebuilds both with the
 * default capacity, keeping flags and lock_on.
 */
#include "libpal/memory/mem_vector.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {
constexpr int32_t kDefaultCapacity = 16;
}  // namespace

int mem_vector_init2(mem_vector* v, int32_t capacity) {
  CHK_ASSERT(v, -1);
  if (capacity <= 0) capacity = kDefaultCapacity;
  v->arr.count = 0;
  v->arr.capacity = 0;
  v->mutex = nullptr;
  // One zeroed slot beyond the capacity is allocated, and reserve keeps that extra slot when it
  // grows the array.
  v->arr.items = static_cast<void**>(os_calloc(static_cast<size_t>(capacity) + 1, sizeof(void*)));
  if (!v->arr.items) return -1;
  v->arr.capacity = capacity;
  if (v->lock_on) {
    v->mutex = os_mutex_new();
    // On mutex failure the array is freed again, so a failed init leaves no allocation behind and
    // capacity 0.
    if (!v->mutex) {
      os_free(v->arr.items);
      v->arr.items = nullptr;
      v->arr.capacity = 0;
      return -1;
    }
  }
  return 0;
}

int mem_vector_init(mem_vector* v) { return mem_vector_init2(v, 0); }

void mem_vector_exit(mem_vector* v) {
  if (!v) return;
  os_free(v->arr.items);
  v->arr.items = nullptr;
  v->arr.count = 0;
  v->arr.capacity = 0;
  os_mutex_free(v->mutex);
  v->mutex = nullptr;
}

int mem_vector_reset(mem_vector* v) {
  mem_vector_exit(v);
  return mem_vector_init(v);
}

int mem_vector_push2(mem_vector* v, void* p, int32_t* idx) {
  CHK_ASSERT(v, -1);
  os_mutex_guard g(v->mutex);
  // The find and the push run under one hold of the lock, so two threads cannot both add the same
  // pointer.
  if ((v->flags & MEM_VECTOR_UNIQUE) && pl_ptr_array_find(&v->arr, p) >= 0) return 0;
  if (pl_ptr_array_push_back(&v->arr, p) < 0) return -1;
  if (idx) *idx = v->arr.count - 1;
  return 0;
}

int mem_vector_push(mem_vector* v, void* p) { return mem_vector_push2(v, p, nullptr); }

int mem_vector_del_idx2(mem_vector* v, uint32_t idx, void** p) {
  CHK_ASSERT(v, -1);
  os_mutex_guard g(v->mutex);
  void* item = nullptr;
  if (pl_ptr_array_get(&v->arr, idx, &item) < 0) return -1;
  if (p) *p = item;
  return pl_ptr_array_erase(&v->arr, idx);
}

int mem_vector_del_idx(mem_vector* v, uint32_t idx) { return mem_vector_del_idx2(v, idx, nullptr); }

int mem_vector_del(mem_vector* v, const void* p) {
  CHK_ASSERT(v, -1);
  os_mutex_guard g(v->mutex);
  return pl_ptr_array_remove(&v->arr, const_cast<void*>(p));
}

int mem_vector_del_head(mem_vector* v, uint32_t n) {
  CHK_ASSERT(v, -1);
  os_mutex_guard g(v->mutex);
  if (n == 0) return 0;
  return pl_ptr_array_erase_range(&v->arr, 0, n);
}

void* mem_vector_get(mem_vector* v, uint32_t idx) {
  CHK_ASSERT(v, nullptr);
  os_mutex_guard g(v->mutex);
  void* item = nullptr;
  // The lookup's result is ignored; item stays null when idx is out of range.
  pl_ptr_array_get(&v->arr, idx, &item);
  return item;
}

int mem_vector_set(mem_vector* v, uint32_t idx, void* p) {
  CHK_ASSERT(v, -1);
  os_mutex_guard g(v->mutex);
  // Only indices below the count can be set; a slot between count and capacity cannot be filled
  // this way.
  if (idx >= static_cast<uint32_t>(v->arr.count)) return -1;
  v->arr.items[idx] = p;
  return 0;
}

int mem_vector_find(mem_vector* v, const void* p) {
  CHK_ASSERT(v, -1);
  os_mutex_guard g(v->mutex);
  return pl_ptr_array_find(&v->arr, const_cast<void*>(p));
}

int mem_vector_reserve(mem_vector* v, int32_t n) {
  CHK_ASSERT(v, -1);
  os_mutex_guard g(v->mutex);
  // A negative or unchanged n is refused because the capacity is never below 0, and INT32_MAX is
  // refused as well.
  if (n <= v->arr.capacity || n == INT32_MAX) return -1;
  auto* items = static_cast<void**>(os_realloc(v->arr.items, sizeof(void*) * (static_cast<size_t>(n) + 1)));
  // v->arr is not touched when the allocation fails, so the vector keeps its old array and
  // capacity.
  if (!items) return -1;
  // Zeroes the slots after the old extra one: growing from 16 to 32 reallocates 33 slots and
  // clears items[17] through items[32], which is 16 pointers.
  memset(items + v->arr.capacity + 1, 0, sizeof(void*) * static_cast<size_t>(n - v->arr.capacity));
  v->arr.items = items;
  v->arr.capacity = n;
  return 0;
}

int mem_vector_clear(mem_vector* v) {
  CHK_ASSERT(v, -1);
  os_mutex_guard g(v->mutex);
  pl_ptr_array_clear(&v->arr);
  return 0;
}

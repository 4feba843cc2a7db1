/*
 * Implements mem_slot_array over a realloc'd pointer array, with a mutex only when lock_on is set.
 * Every public call takes os_mutex_guard on that mutex. Add scans for the lowest null slot and
 * doubles the array when none is found. Take, del and set write in place, so indices stay stable
 * and length only grows.
 */
#include "libpal/memory/mem_slot.h"

#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr uint32_t kInitialSlots = 16;

// Grows to n slots, the new ones empty; the caller holds the lock.
int grow_to(mem_slot_array* t, uint32_t n) {
  auto* slots = static_cast<void**>(os_realloc0(t->slots, sizeof(void*) * static_cast<size_t>(n)));
  if (!slots) return -1;
  // Zeroes only the slots past the old capacity; the kept slots hold live pointers.
  memset(slots + t->capacity, 0, sizeof(void*) * (n - t->capacity));
  t->slots = slots;
  t->capacity = n;
  return 0;
}

}  // namespace

int mem_slot_init(mem_slot_array* t) {
  CHK_ASSERT(t, -1);
  t->length = 0;
  t->capacity = 0;
  t->mutex = nullptr;
  t->slots = static_cast<void**>(os_calloc(kInitialSlots, sizeof(void*)));
  if (!t->slots) return -1;
  t->capacity = kInitialSlots;
  // lock_on is read only here, so it must be set before init to get a mutex.
  if (t->lock_on) {
    t->mutex = os_mutex_new();
    if (!t->mutex) {
      os_free(t->slots);
      t->slots = nullptr;
      t->capacity = 0;
      return -1;
    }
  }
  return 0;
}

void mem_slot_exit(mem_slot_array* t) {
  if (!t) return;
  os_free(t->slots);
  t->slots = nullptr;
  t->length = 0;
  t->capacity = 0;
  os_mutex_free(t->mutex);
  t->mutex = nullptr;
}

int mem_slot_add2(mem_slot_array* t, void* p, uint32_t* idx) {
  CHK_ASSERT(t, -1);
  // A stored null would read as an empty slot and its index would be handed
  // out twice.
  CHK_ASSERT(p, -1);
  os_mutex_guard g(t->mutex);
  uint32_t i = 0;
  while (i < t->capacity && t->slots[i]) i++;
  if (i == t->capacity) {
    // The check keeps capacity * 2 from wrapping. After doubling, i equals the old capacity: a
    // full table of 16 grows to 32 and stores at 16.
    if (t->capacity > UINT32_MAX / 2 || grow_to(t, t->capacity * 2) < 0) return -1;
  }
  t->slots[i] = p;
  // length is one past the highest filled index and never drops, even when i fills a hole below
  // it.
  t->length = std::max(t->length, i + 1);
  if (idx) *idx = i;
  return 0;
}

int mem_slot_add(mem_slot_array* t, void* p) { return mem_slot_add2(t, p, nullptr); }

int mem_slot_take(mem_slot_array* t, uint32_t idx, void** p) {
  CHK_ASSERT(t, -1);
  os_mutex_guard g(t->mutex);
  if (t->length == 0 || idx >= t->length) return -1;
  if (p) *p = t->slots[idx];
  // The slot becomes empty for reuse, but length stays.
  t->slots[idx] = nullptr;
  return 0;
}

int mem_slot_del_idx(mem_slot_array* t, uint32_t idx) { return mem_slot_take(t, idx, nullptr); }

int mem_slot_find(mem_slot_array* t, const void* p) {
  CHK_ASSERT(t, -1);
  os_mutex_guard g(t->mutex);
  // Only indices below length are scanned, since slots beyond it were never filled.
  for (uint32_t i = 0; i < t->length; i++) {
    if (t->slots[i] == p) return static_cast<int>(i);
  }
  return -1;
}

int mem_slot_del(mem_slot_array* t, const void* p) {
  CHK_ASSERT(t, -1);
  CHK_ASSERT(p, -1);
  os_mutex_guard g(t->mutex);
  for (uint32_t i = 0; i < t->length; i++) {
    if (t->slots[i] == p) {
      t->slots[i] = nullptr;
      return 0;
    }
  }
  return -1;
}

void* mem_slot_get(mem_slot_array* t, uint32_t idx) {
  CHK_ASSERT(t, nullptr);
  os_mutex_guard g(t->mutex);
  return idx < t->length ? t->slots[idx] : nullptr;
}

int mem_slot_set(mem_slot_array* t, uint32_t idx, void* p) {
  CHK_ASSERT(t, -1);
  os_mutex_guard g(t->mutex);
  if (idx >= t->length) return -1;
  t->slots[idx] = p;
  return 0;
}

int mem_slot_reserve(mem_slot_array* t, uint32_t n) {
  CHK_ASSERT(t, -1);
  os_mutex_guard g(t->mutex);
  // Asking for no more than the current capacity returns -1, not success.
  if (n <= t->capacity) return -1;
  return grow_to(t, n);
}

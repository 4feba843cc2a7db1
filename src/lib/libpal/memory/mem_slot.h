// mem_slot_array: a table of pointers whose indices serve as small handles.
// A stored pointer keeps its index while it stays; an emptied slot is
// reused by the next add. Null marks an empty slot, so null is never stored.
//
// The owner sets lock_on before mem_slot_init; with lock_on every operation
// runs under the table's mutex.
#pragma once

#include <cstdint>

#include "libpal/env/os_mutex.h"

struct mem_slot_array {
  void** slots;
  uint32_t length;    // highest index ever filled, plus one (never shrinks)
  uint32_t capacity;  // 16 at start, doubled when no slot is empty
  uint32_t lock_on;
  os_mutex* mutex;
};

int mem_slot_init(mem_slot_array* t);
void mem_slot_exit(mem_slot_array* t);

// Stores p in the lowest empty slot (the table doubles when none is empty);
// *idx (may be null) receives the index. -1 for a null p or when memory runs out.
int mem_slot_add2(mem_slot_array* t, void* p, uint32_t* idx);
int mem_slot_add(mem_slot_array* t, void* p);

// Empties slot idx (below the length) and hands back what it held; else -1.
int mem_slot_take(mem_slot_array* t, uint32_t idx, void** p);
int mem_slot_del_idx(mem_slot_array* t, uint32_t idx);
// Empties the first slot holding p; 0, or -1 (also for a null p).
int mem_slot_del(mem_slot_array* t, const void* p);

void* mem_slot_get(mem_slot_array* t, uint32_t idx);  // null beyond the length
int mem_slot_set(mem_slot_array* t, uint32_t idx, void* p);
int mem_slot_find(mem_slot_array* t, const void* p);
// Grows the table to exactly n slots when it has fewer (0); otherwise -1.
int mem_slot_reserve(mem_slot_array* t, uint32_t n);

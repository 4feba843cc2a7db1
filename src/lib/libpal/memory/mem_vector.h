// mem_vector: a growable array of pointers with an optional own lock and an
// optional unique mode. The pointed-to objects stay the owner's.
//
// The owner sets lock_on (and flags) before mem_vector_init; with lock_on
// every operation runs under the vector's mutex.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_array.h"
#include "libpal/env/os_mutex.h"

enum : uint32_t {
  MEM_VECTOR_UNIQUE = 0x40,  // a pointer already present is not pushed again
};

struct mem_vector {
  pl_ptr_array arr;  // items, count, capacity
  uint32_t flags;
  uint32_t lock_on;
  os_mutex* mutex;
};

// capacity 0 means 16. 0, or -1 when memory runs out.
int mem_vector_init2(mem_vector* v, int32_t capacity);
int mem_vector_init(mem_vector* v);
// Frees the item array and the mutex; count 0.
void mem_vector_exit(mem_vector* v);
int mem_vector_reset(mem_vector* v);

// Appends p (in unique mode an item already present is left alone: 0 and idx
// untouched); *idx (may be null) receives its index. -1 when memory runs out.
int mem_vector_push2(mem_vector* v, void* p, int32_t* idx);
int mem_vector_push(mem_vector* v, void* p);

// Removes item idx, keeping the order of the rest; *p (may be null) receives
// it. 0, or -1 when idx is not below the count.
int mem_vector_del_idx2(mem_vector* v, uint32_t idx, void** p);
int mem_vector_del_idx(mem_vector* v, uint32_t idx);
// Removes the first item equal to p; its former index or -1.
int mem_vector_del(mem_vector* v, const void* p);
// Removes the first n items (-1: all).
int mem_vector_del_head(mem_vector* v, uint32_t n);

void* mem_vector_get(mem_vector* v, uint32_t idx);  // null when out of range
int mem_vector_set(mem_vector* v, uint32_t idx, void* p);
int mem_vector_find(mem_vector* v, const void* p);
// Grows the capacity to exactly n when it is below n (0); otherwise -1.
int mem_vector_reserve(mem_vector* v, int32_t n);
int mem_vector_clear(mem_vector* v);

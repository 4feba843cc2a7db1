// Allocator objects over an lbuf: a fixed-size form (every block is
// item_size bytes) and an any-size form. Each block goes back to its manager;
// free_all and destroy return all of them at once. The managers add no lock
// beyond the lbuf's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/lbuf.h"

struct mem_alloc_mgr {
  int32_t flag;  // always 0
  lbuf* lb;
  uint32_t item_size;                      // fixed-size form only
  void* (*malloc)(lbuf* lb, size_t size);  // size is ignored by the fixed-size form
  void (*free)(lbuf* lb, void* data);
  void (*free_all)(lbuf* lb);
  void (*destroy)(lbuf* lb);
};

// flag must be 0 (hard assertion); x is ignored. Null when the lbuf cannot
// be made.
mem_alloc_mgr* mem_slab_mgr_init(int flag, void* x, uint32_t item_size);
mem_alloc_mgr* mem_pool_mgr_init(int flag, void* x);

void* mem_slab_mgr_malloc(mem_alloc_mgr* m);
void* mem_slab_mgr_calloc(mem_alloc_mgr* m);
void mem_slab_mgr_free(mem_alloc_mgr* m, void* p);
void mem_slab_mgr_free_all(mem_alloc_mgr* m);
// Frees every block, the lbuf and the manager.
void mem_slab_mgr_destroy(mem_alloc_mgr* m);

void* mem_pool_mgr_malloc(mem_alloc_mgr* m, size_t size);
char* mem_pool_mgr_strdup(mem_alloc_mgr* m, const char* text);
void mem_pool_mgr_free(mem_alloc_mgr* m, void* p);
void mem_pool_mgr_free_all(mem_alloc_mgr* m);
void mem_pool_mgr_destroy(mem_alloc_mgr* m);

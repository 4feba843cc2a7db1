/*
 * Builds allocator managers over an lbuf and sends each allocation call through the function
 * pointers stored in the manager. mgr_init makes the lbuf with the given item size and fills those
 * pointers. The fixed-size form routes malloc through lbuf_slab_malloc and ignores the size
 * argument. The any-size form uses lbuf_malloc with item size 0. Destroy runs the stored destroy
 * on the lbuf before freeing the manager itself.
 */
#include "libpal/memory/mem_alloc_mgr.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// Adapts lbuf_slab_malloc to the two-argument malloc signature; the size is dropped because every
// slab block has the lbuf's item size.
void* slab_slot(lbuf* lb, size_t) { return lbuf_slab_malloc(lb); }

mem_alloc_mgr* mgr_init(int flag, uint32_t item_size, void* (*malloc_slot)(lbuf*, size_t)) {
  // Any nonzero flag stops at the assertion, so only 0 gets through.
  if (flag != 0) OS_ASSERT(0);
  auto* m = static_cast<mem_alloc_mgr*>(os_zalloc(sizeof(mem_alloc_mgr)));
  if (!m) return nullptr;
  const lbuf_cfg cfg{nullptr, nullptr, nullptr, nullptr, item_size};
  m->lb = lbuf_init(&cfg);
  // When the lbuf cannot be made, the manager is freed so that the failed init leaks nothing.
  if (!m->lb) {
    os_free(m);
    return nullptr;
  }
  m->item_size = item_size;
  m->malloc = malloc_slot;
  m->free = lbuf_free;
  m->free_all = lbuf_free_all;
  m->destroy = lbuf_exit;
  return m;
}

void mgr_destroy(mem_alloc_mgr* m) {
  if (!m) return;
  if (m->destroy) m->destroy(m->lb);
  os_free(m);
}

}  // namespace

mem_alloc_mgr* mem_slab_mgr_init(int flag, void*, uint32_t item_size) {
  return mgr_init(flag, item_size, slab_slot);
}

mem_alloc_mgr* mem_pool_mgr_init(int flag, void*) { return mgr_init(flag, 0, lbuf_malloc); }

void* mem_slab_mgr_malloc(mem_alloc_mgr* m) { return m->malloc(m->lb, m->item_size); }

void* mem_slab_mgr_calloc(mem_alloc_mgr* m) {
  void* p = mem_slab_mgr_malloc(m);
  // Only item_size bytes are zeroed, the size of every slab block.
  if (p) memset(p, 0, m->item_size);
  return p;
}

void mem_slab_mgr_free(mem_alloc_mgr* m, void* p) { m->free(m->lb, p); }
void mem_slab_mgr_free_all(mem_alloc_mgr* m) { m->free_all(m->lb); }
void mem_slab_mgr_destroy(mem_alloc_mgr* m) { mgr_destroy(m); }

void* mem_pool_mgr_malloc(mem_alloc_mgr* m, size_t size) { return m->malloc(m->lb, size); }

char* mem_pool_mgr_strdup(mem_alloc_mgr* m, const char* text) {
  // n counts the terminating NUL, so the copy is a complete string.
  const size_t n = strlen(text) + 1;
  auto* out = static_cast<char*>(mem_pool_mgr_malloc(m, n));
  if (out) memcpy(out, text, n);
  return out;
}

void mem_pool_mgr_free(mem_alloc_mgr* m, void* p) {
  if (m->free) m->free(m->lb, p);
}
void mem_pool_mgr_free_all(mem_alloc_mgr* m) { m->free_all(m->lb); }
void mem_pool_mgr_destroy(mem_alloc_mgr* m) { mgr_destroy(m); }

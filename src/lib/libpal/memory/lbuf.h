// Linked allocation list: every block taken from an lbuf is linked into it,
// so that its owner can walk all blocks in allocation order, free one, or
// free all at once.
//
// Allocating and freeing may come from several threads. A walk that must
// not see blocks come and go holds the lbuf with lbuf_lock; while it does,
// only the walking thread may free (and does so without taking the lock
// again), every other thread waits.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/list.h"

// Called with a block's data and the lbuf's param: ctor after allocation,
// dtor before the block is freed.
using lbuf_item_fn = void (*)(void* data, void* param);

struct lbuf_cfg {
  const char* name;  // may be null; copied
  lbuf_item_fn ctor;
  lbuf_item_fn dtor;
  void* param;
  uint32_t item_size;  // size of lbuf_slab_malloc blocks; 0: none
};

struct lbuf;

// A walk position.
struct lbuf_iter {
  list_node* cur;
  list_node* head;
};

// Null when memory runs out (the caller reports it).
lbuf* lbuf_init(const lbuf_cfg* cfg);
// Frees every block, then the lbuf. The owner calls it when nobody else
// uses the lbuf; lbuf_free_all likewise (neither takes the lock).
void lbuf_exit(lbuf* lb);
void lbuf_free_all(lbuf* lb);

// A block of size bytes (zero-filled by the 0 forms), or null.
void* lbuf_malloc_imp(lbuf* lb, size_t size, int zero);
void* lbuf_malloc(lbuf* lb, size_t size);
void* lbuf_malloc0(lbuf* lb, size_t size);
// A block of the lbuf's item_size; null (after a failed check) without one.
void* lbuf_slab_malloc(lbuf* lb);
void* lbuf_slab_malloc0(lbuf* lb);

char* lbuf_strdup(lbuf* lb, const char* text);
// At most n bytes of text, then a NUL.
char* lbuf_strndup(lbuf* lb, const char* text, size_t n);
char* lbuf_asprintf(lbuf* lb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Stores the text in *out; its length, or -1.
int lbuf_vasprintf(lbuf* lb, char** out, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

// Frees a block of lb (null is accepted).
void lbuf_free(lbuf* lb, void* data);
// Null data: lbuf_malloc. Growing moves the data to a new block and frees
// the old one (null, old block untouched, when memory runs out); shrinking
// keeps the block; size 0 frees it and returns null.
void* lbuf_realloc(lbuf* lb, void* data, size_t size);

uint64_t lbuf_count(lbuf* lb);
// 1 when data is a block of lb.
int lbuf_is_own(lbuf* lb, const void* data);

void lbuf_lock(lbuf* lb);
void lbuf_unlock(lbuf* lb);

// Walks the blocks in allocation order: lbuf_iter_next returns each data
// pointer, then null. Step past a block before freeing it.
void lbuf_iter_init(lbuf* lb, lbuf_iter* iter);
void* lbuf_iter_next(lbuf_iter* iter);

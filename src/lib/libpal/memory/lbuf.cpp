/*
 * Each block handed out carries a hidden header in front of its data, and the header is linked
 * into the lbuf's circular list. lbuf_malloc_imp is the one allocation path that the sized, slab,
 * string and printf forms all reduce to. lbuf_free and lbuf_realloc find the header again through
 * hdr_of. The list and count change under the mutex, except when the thread that lbuf_lock
 * recorded in holder frees, counts or searches during its walk.
 */
#include "libpal/memory/lbuf.h"

#include <atomic>
#include <cstring>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"

namespace {

// The node comes first, so the header, the node and the pointer returned by the allocation share
// one address, which lets lbuf_free_all hand the node straight to os_free.
struct item_hdr {
  list_node node;
  uint32_t size;  // data bytes asked for
};

// Keeps the data as aligned as a plain allocation's.
constexpr size_t kHdr =
    (sizeof(item_hdr) + alignof(max_align_t) - 1) / alignof(max_align_t) * alignof(max_align_t);

// hdr_of and data_of are inverses over kHdr bytes; with a 24-byte header and 16-byte max
// alignment, for example, kHdr rounds up to 32 and the data starts 32 bytes in.
item_hdr* hdr_of(const void* data) {
  return reinterpret_cast<item_hdr*>(const_cast<char*>(static_cast<const char*>(data)) - kHdr);
}
void* data_of(list_node* n) { return reinterpret_cast<char*>(n) + kHdr; }

}  // namespace

struct lbuf {
  list_node head{};
  char* name = nullptr;
  void* param = nullptr;
  uint32_t item_size = 0;
  lbuf_item_fn ctor = nullptr;
  lbuf_item_fn dtor = nullptr;
  uint64_t count = 0;
  os_mutex* lock = nullptr;
  // Kernel id of the thread that holds the lock for a walk, 0 when none.
  // Only that thread may free without taking the lock: a bare "held" mark
  // would let every thread skip it.
  std::atomic<uint64_t> holder{0};
};

// The memory is zeroed, then the lbuf is built in place so holder starts as a real atomic at 0; a
// null cfg gives no name, hooks or slab size.
lbuf* lbuf_init(const lbuf_cfg* cfg) {
  void* mem = os_zalloc(sizeof(lbuf));
  if (!mem) return nullptr;
  auto* lb = new (mem) lbuf;
  list_init_head(&lb->head);
  if (cfg) {
    lb->param = cfg->param;
    lb->item_size = cfg->item_size;
    lb->ctor = cfg->ctor;
    lb->dtor = cfg->dtor;
  }
  lb->lock = os_mutex_new();
  if (cfg && cfg->name) lb->name = os_strdup(cfg->name);
  if (!lb->lock || (cfg && cfg->name && !lb->name)) {
    os_mutex_free(lb->lock);
    os_free(lb->name);
    lb->~lbuf();
    os_free(lb);
    return nullptr;
  }
  return lb;
}

void lbuf_free_all(lbuf* lb) {
  while (list_node* n = static_cast<list_node*>(list_pop_first(&lb->head, 0))) {
    if (lb->dtor) lb->dtor(data_of(n), lb->param);
    os_free(n);
  }
  lb->count = 0;
}

void lbuf_exit(lbuf* lb) {
  if (!lb) return;
  lbuf_free_all(lb);
  os_mutex_free(lb->lock);
  os_free(lb->name);
  lb->~lbuf();
  os_free(lb);
}

// Sizes above UINT32_MAX are refused because the header stores the size in 32 bits; the ctor runs
// before the block is linked, so no walker sees it unconstructed.
void* lbuf_malloc_imp(lbuf* lb, size_t size, int zero) {
  if (size > UINT32_MAX) return nullptr;
  auto* h = static_cast<item_hdr*>(zero ? os_zalloc(kHdr + size) : os_malloc(kHdr + size));
  if (!h) return nullptr;
  h->size = static_cast<uint32_t>(size);
  void* data = data_of(&h->node);
  if (lb->ctor) lb->ctor(data, lb->param);
  os_mutex_guard g(lb->lock);
  list_add_back(&lb->head, &h->node);
  ++lb->count;
  return data;
}

void* lbuf_malloc(lbuf* lb, size_t size) { return lbuf_malloc_imp(lb, size, 0); }
void* lbuf_malloc0(lbuf* lb, size_t size) { return lbuf_malloc_imp(lb, size, 1); }

namespace {
void* slab_malloc(lbuf* B, int zero) {
  CHK_ASSERT(B->item_size != 0, nullptr);
  return lbuf_malloc_imp(B, B->item_size, zero);
}
}  // namespace

void* lbuf_slab_malloc(lbuf* lb) { return slab_malloc(lb, 0); }
void* lbuf_slab_malloc0(lbuf* lb) { return slab_malloc(lb, 1); }

char* lbuf_strndup(lbuf* lb, const char* text, size_t n) {
  const size_t len = os_strnlen(text, n);
  auto* out = static_cast<char*>(lbuf_malloc(lb, len + 1));
  if (!out) return nullptr;
  memcpy(out, text, len);
  out[len] = 0;
  return out;
}

char* lbuf_strdup(lbuf* lb, const char* text) { return lbuf_strndup(lb, text, strlen(text)); }

int lbuf_vasprintf(lbuf* lb, char** out, const char* fmt, va_list ap) {
  void* (*alloc)(lbuf*, size_t) = lbuf_malloc;
  return os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void*>(alloc), lb);
}

char* lbuf_asprintf(lbuf* lb, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* out = nullptr;
  lbuf_vasprintf(lb, &out, fmt, ap);
  va_end(ap);
  return out;
}

void lbuf_free(lbuf* lb, void* data) {
  if (!data) return;
  if (lb->dtor) lb->dtor(data, lb->param);
  item_hdr* h = hdr_of(data);
  // The thread that called lbuf_lock already holds the mutex, so it unlinks without taking it
  // again; any other thread locks and so waits for the walk to end.
  const bool walking = lb->holder.load() == os_gettid();
  if (!walking) os_mutex_lock(lb->lock);
  list_unlink(&h->node);
  --lb->count;
  if (!walking) os_mutex_unlock(lb->lock);
  os_free(h);
}

// Only growth moves data, copying the recorded old size; a shrink keeps the block and its recorded
// size, so 100 bytes shrunk to 40 then grown to 80 stays put.
void* lbuf_realloc(lbuf* lb, void* data, size_t size) {
  if (!data) return lbuf_malloc(lb, size);
  const uint32_t old = hdr_of(data)->size;
  if (old < size) {
    void* grown = lbuf_malloc(lb, size);
    if (!grown) return nullptr;
    memcpy(grown, data, old);
    lbuf_free(lb, data);
    return grown;
  }
  if (size != 0) return data;
  lbuf_free(lb, data);
  return nullptr;
}

uint64_t lbuf_count(lbuf* lb) {
  os_mutex_guard g(lb->holder.load() == os_gettid() ? nullptr : lb->lock);
  return lb->count;
}

int lbuf_is_own(lbuf* lb, const void* data) {
  os_mutex_guard g(lb->holder.load() == os_gettid() ? nullptr : lb->lock);
  for (list_node* n = lb->head.next; n != &lb->head; n = n->next)
    if (data_of(n) == data) return 1;
  return 0;
}

// holder is set only once the mutex is held and lbuf_unlock clears it before releasing, so it
// names only the current holder.
void lbuf_lock(lbuf* lb) {
  os_mutex_lock(lb->lock);
  lb->holder.store(os_gettid());
}

void lbuf_unlock(lbuf* lb) {
  lb->holder.store(0);
  os_mutex_unlock(lb->lock);
}

void lbuf_iter_init(lbuf* lb, lbuf_iter* iter) {
  iter->head = &lb->head;
  iter->cur = lb->head.next;
}

// cur advances before the data is returned, which lets the caller free that block; the walk ends
// back at the head sentinel.
void* lbuf_iter_next(lbuf_iter* iter) {
  OS_ASSERT(iter != NULL);
  if (iter->cur == iter->head) return nullptr;
  void* data = data_of(iter->cur);
  iter->cur = iter->cur->next;
  return data;
}

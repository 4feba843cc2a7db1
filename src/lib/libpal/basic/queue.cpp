#include "libpal/basic/queue.h"

#include <atomic>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pcond.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr bool FALSE = false;

// clang-format off
#define CHECK_HQ() OS_ASSERT(hq!=NULL)
// clang-format on

// In the non-allocating mode the item itself has this shape: only its first
// word, the link, is used.
struct qnode {
  qnode* next;
  void* item;
};

}  // namespace

struct queue {
  queue_free_fn free_fn = nullptr;
  // Producers' chain, under the mutex.
  qnode* prod_head = nullptr;
  qnode* prod_tail = nullptr;
  // Consumer's chain, touched by the consumer alone.
  qnode* cons_head = nullptr;
  int32_t max_size = 0;
  // Raised under the mutex once a node is linked, so a consumer that sees it
  // non-zero finds the node; lowered by the consumer without the mutex.
  std::atomic<int32_t> count{0};
  os_mutex* lock = nullptr;
  pcond* not_empty = nullptr;
  pcond* not_full = nullptr;
  bool not_alloc_node = false;
  void* user = nullptr;
};

namespace {

void queue_release(queue* q) {
  os_mutex_free(q->lock);
  pcond_free(q->not_empty);
  pcond_free(q->not_full);
  q->~queue();
  os_free(q);
}

// Waits on ev until ready() holds. An event signalled earlier for an item or
// a slot that is gone again only costs a round, it does not end the wait
// early. 0 when ready, -2 on time-out, -1 when the wait failed.
template <class Ready>
int wait_for(pcond* ev, int timeout_ms, Ready ready) {
  const uint64_t start = os_time_ms();
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      const uint64_t spent = os_time_ms() - start;
      if (spent >= static_cast<uint64_t>(timeout_ms)) return -2;
      left = timeout_ms - static_cast<int>(spent);
    }
    const int r = pcond_wait(ev, left);
    if (ready()) return 0;
    if (r != 0) return r;
  }
}

void discard(queue* q, qnode* n) {
  if (q->not_alloc_node) return;
  if (q->free_fn) q->free_fn(q->user, n->item);
  os_free(n);
}

}  // namespace

queue* queue_new(const queue_param* param) {
  void* mem = os_zalloc(sizeof(queue));
  if (!mem) return nullptr;
  auto* q = new (mem) queue;
  if (param) {
    q->user = param->user;
    q->max_size = param->max_size;
    q->not_alloc_node = param->not_alloc_node;
    q->free_fn = param->free_fn;
  }
  q->lock = os_mutex_new();
  q->not_empty = pcond_new();
  q->not_full = pcond_new();
  if (!q->lock || !q->not_empty || !q->not_full) {
    queue_release(q);
    return nullptr;
  }
  return q;
}

int queue_push_wait(queue* hq, void* node, int timeout_ms) {
  CHECK_HQ();
  // clang-format off
  OS_ASSERT(node!=NULL);
  // clang-format on
  qnode* n;
  if (hq->not_alloc_node) {
    n = static_cast<qnode*>(node);
  } else {
    n = static_cast<qnode*>(os_zalloc(sizeof(qnode)));
    if (!n) return -1;
    n->item = node;
  }
  n->next = nullptr;
  const int32_t max = hq->max_size;
  // The room check and the link share the mutex, so that racing producers
  // never push a bounded queue past its size.
  int32_t linked_to = 0;
  auto try_link = [&] {
    os_mutex_guard g(hq->lock);
    if (max != 0 && hq->count.load() >= max) return false;
    if (hq->prod_tail)
      hq->prod_tail->next = n;
    else
      hq->prod_head = n;
    hq->prod_tail = n;
    linked_to = hq->count.fetch_add(1) + 1;
    return true;
  };
  if (!try_link()) {
    const int r = timeout_ms == 0 ? -2 : wait_for(hq->not_full, timeout_ms, try_link);
    if (r != 0) {
      if (!hq->not_alloc_node) os_free(n);
      return r;
    }
  }
  // The consumer sleeps only on an empty queue, so only the push that ends
  // emptiness needs to wake it; the event stays set until it looks.
  if (linked_to == 1) pcond_signal(hq->not_empty);
  return 0;
}

int queue_push(queue* hq, void* item) { return queue_push_wait(hq, item, 0); }

void* queue_pop_wait(queue* hq, int timeout_ms) {
  CHECK_HQ();
  if (hq->count.load() == 0) {
    if (timeout_ms == 0) return nullptr;
    if (wait_for(hq->not_empty, timeout_ms, [hq] { return hq->count.load() != 0; }) != 0) return nullptr;
  }
  if (!hq->cons_head) {
    os_mutex_guard g(hq->lock);
    hq->cons_head = hq->prod_head;
    hq->prod_head = hq->prod_tail = nullptr;
  }
  qnode* n = hq->cons_head;
  if (!n) return nullptr;
  hq->cons_head = n->next;
  void* item = n;
  if (!hq->not_alloc_node) {
    item = n->item;
    os_free(n);
  }
  hq->count.fetch_sub(1);
  // Only a bounded queue has producers waiting for room.
  if (hq->max_size != 0) pcond_signal(hq->not_full);
  return item;
}

void* queue_pop(queue* hq) { return queue_pop_wait(hq, 0); }

int queue_size(queue* hq) {
  CHECK_HQ();
  return hq->count.load();
}

int queue_isfull(queue* hq) {
  CHECK_HQ();
  return hq->max_size != 0 && hq->count.load() >= hq->max_size;
}

int queue_empty(queue* hq) {
  CHECK_HQ();
  return hq->count.load() == 0;
}

int queue_del(queue* hq, void* item) {
  CHECK_HQ();
  queue* const ctx = hq;
  OS_ASSERT(ctx->not_alloc_node == FALSE);
  {
    os_mutex_guard g(hq->lock);
    // Producer chain first (it may lose its tail), then the consumer chain.
    qnode* found = nullptr;
    qnode* prev = nullptr;
    for (qnode* n = hq->prod_head; n && !found; prev = n, n = n->next) {
      if (n->item != item) continue;
      found = n;
      (prev ? prev->next : hq->prod_head) = n->next;
      if (hq->prod_tail == n) hq->prod_tail = prev;
    }
    prev = nullptr;
    for (qnode* n = hq->cons_head; n && !found; prev = n, n = n->next) {
      if (n->item != item) continue;
      found = n;
      (prev ? prev->next : hq->cons_head) = n->next;
    }
    if (!found) return -1;
    discard(hq, found);
    hq->count.fetch_sub(1);
  }
  if (hq->max_size != 0) pcond_signal(hq->not_full);
  return 0;
}

int queue_clear(queue* hq) {
  CHECK_HQ();
  {
    os_mutex_guard g(hq->lock);
    for (qnode* chain : {hq->cons_head, hq->prod_head}) {
      while (chain) {
        qnode* next = chain->next;
        discard(hq, chain);
        chain = next;
      }
    }
    hq->cons_head = hq->prod_head = hq->prod_tail = nullptr;
    hq->count.store(0);
  }
  pcond_reset(hq->not_empty);
  pcond_reset(hq->not_full);
  // The queue has room now: a producer waiting for it must not sleep on.
  if (hq->max_size != 0) pcond_signal(hq->not_full);
  return 0;
}

int queue_close(queue* hq) {
  queue_clear(hq);
  queue_release(hq);
  return 0;
}

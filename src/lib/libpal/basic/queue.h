// Blocking first-in-first-out queue: many producers, one consumer.
//
// Producers append under the queue's mutex; the single consumer takes over
// the producers' whole chain at once and then pops from it without the
// mutex. A bounded queue makes producers wait while it is full. Items come
// out in the order in which they went in.
//
// Only one thread may pop. queue_del and queue_clear also touch the
// consumer's chain: call them only while nobody pops.
#pragma once

#include <cstdint>

// Called with the user data for every item that the queue discards.
using queue_free_fn = void (*)(void* user, void* item);

struct queue_param {
  void* user;        // handed back to free_fn
  int32_t max_size;  // most items held; 0: unbounded
  // true: an item is its own node; its first pointer-sized word is the
  // queue's link (overwritten on push) and the queue allocates nothing.
  // false: the queue allocates a small node per item.
  bool not_alloc_node;
  queue_free_fn free_fn;  // may be null; used only when nodes are allocated
};

struct queue;

// Null when memory or a lock could not be had.
queue* queue_new(const queue_param* param);

// Appends item (non-null). On a full bounded queue waits up to timeout_ms
// for room (-1: without limit, 0: not at all). 0 on success, -2 when no room
// came in time, -1 on failure.
int queue_push_wait(queue* hq, void* item, int timeout_ms);
int queue_push(queue* hq, void* item);  // timeout 0

// The oldest item; when empty waits up to timeout_ms for one (-1: without
// limit, 0: not at all). Null when none came.
void* queue_pop_wait(queue* hq, int timeout_ms);
void* queue_pop(queue* hq);  // timeout 0

// Readable from any thread.
int queue_size(queue* hq);
int queue_isfull(queue* hq);  // 1 when bounded and full
int queue_empty(queue* hq);   // 1 when empty

// Allocating queues only: removes the first queued node holding item and
// passes the item to free_fn. 0, or -1 when the item is not queued.
int queue_del(queue* hq, void* item);
// Empties the queue; in the allocating mode every item goes to free_fn, in
// the other mode the items are left to their owner. 0.
int queue_clear(queue* hq);
// queue_clear, then frees the queue. 0.
int queue_close(queue* hq);

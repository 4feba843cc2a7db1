// Generic map from keys to values: a hash dictionary or an AVL tree chosen at
// creation, with an optional lock of its own.
//
// Every operation except pl_map_get_nolock, the iterator and pl_map_nth runs
// under the map's mutex when it has one; those three are for a caller that
// holds pl_map_lock or owns the map alone. Free callbacks run under the mutex.
#pragma once

#include <cstdint>

#include "libpal/basic/avl.h"
#include "libpal/basic/dict.h"
#include "libpal/basic/pl_map_cfg.h"

struct os_mutex;

struct pl_map {
  int32_t type;  // PL_MAP_DICT or PL_MAP_AVL
  void* impl;    // pl_dict or pl_avl
  os_mutex* lock;
};

struct pl_map_iter {
  int64_t pos;  // dictionary: the next slot, -1 at the end
  avl_iter avl;
  const void* key;  // null at the end
  void* value;
};

// Null when cfg->type is not 0, 1 or 2 or memory runs out.
pl_map* pl_map_new(const pl_map_cfg* cfg);
// A dictionary map without lock and with default functions.
pl_map* pl_map_new_dict(uint32_t flags);
void pl_map_free(pl_map* m);

// Inserts or replaces; 0, or -1 on failure.
int pl_map_set(pl_map* m, const void* key, void* value);
// 0, or -1 when the key is missing.
int pl_map_del(pl_map* m, const void* key);
// The value, or null when the key is missing.
void* pl_map_get(pl_map* m, const void* key);
void* pl_map_get_nolock(pl_map* m, const void* key);
// The value, or `def` when the key is missing or its value is null.
void* pl_map_get_def(pl_map* m, const void* key, void* def);
// The number of keys; -1 for an unknown type.
int64_t pl_map_count(pl_map* m);

void pl_map_lock(pl_map* m);
void pl_map_unlock(pl_map* m);

// Dictionary: slot order (`order` ignored); AVL: ascending for 0, descending
// for 1. The key is null when there is no (further) entry.
void pl_map_iter_first(pl_map* m, pl_map_iter* iter, int order);
void pl_map_iter_next(pl_map* m, pl_map_iter* iter);

using pl_map_each_fn = void (*)(void* arg, const void* key, void* value);
// Calls fn for every entry in iteration order, under the mutex; 0.
int pl_map_foreach(pl_map* m, pl_map_each_fn fn, void* arg);
// The key and value of the n-th entry in iteration order (from 0); 0, or -1
// when there are not that many.
int pl_map_nth(pl_map* m, int64_t n, const void** key, void** value);

/*
 * Forwards each map operation to the dictionary or the AVL tree that pl_map_new built and stored
 * in impl, choosing by type; an unknown type makes lookups give null and other calls -1. Setting,
 * deleting, getting and counting take the map's mutex through os_mutex_guard, while the iterator
 * and pl_map_nth run without it. One iterator record carries both a dictionary slot position and
 * an AVL iterator, and key and value are copied from whichever the type uses, so a null key ends
 * any loop.
 */
#include "libpal/basic/pl_map.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"

namespace {

pl_dict* dict_of(const pl_map* m) { return static_cast<pl_dict*>(m->impl); }
pl_avl* avl_of(const pl_map* m) { return static_cast<pl_avl*>(m->impl); }

// Shared by the locked and the unlocked get; the dictionary's default is null, so a missing key
// and a stored null value both come back as null.
void* get_imp(pl_map* m, const void* key) {
  if (m->type == PL_MAP_DICT) return dict_get_def(dict_of(m), key, nullptr);
  if (m->type == PL_MAP_AVL) return avl_get(avl_of(m), key);
  return nullptr;
}

}  // namespace

pl_map* pl_map_new(const pl_map_cfg* cfg) {
  const pl_map_cfg none{};
  if (!cfg) cfg = &none;
  int32_t type;
  if (cfg->type == 0 || cfg->type == PL_MAP_DICT)
    type = PL_MAP_DICT;
  else if (cfg->type == PL_MAP_AVL)
    type = PL_MAP_AVL;
  else
    return nullptr;

  void* impl = type == PL_MAP_DICT ? static_cast<void*>(dict_new(cfg)) : static_cast<void*>(avl_new(cfg));
  if (!impl) return nullptr;
  auto* m = static_cast<pl_map*>(os_zalloc(sizeof(pl_map)));
  if (m) {
    m->type = type;
    m->impl = impl;
    // Without cfg->lock the map is returned with no mutex; with it, a failed os_mutex_new frees
    // the record and falls through to the cleanup below.
    if (!cfg->lock || (m->lock = os_mutex_new())) return m;
    os_free(m);
  }
  // Reached when the record or its mutex could not be had: the implementation already built is
  // released with the function that matches its type.
  if (type == PL_MAP_DICT)
    dict_exit(static_cast<pl_dict*>(impl));
  else
    avl_free(static_cast<pl_avl*>(impl));
  return nullptr;
}

pl_map* pl_map_new_dict(uint32_t flags) {
  pl_map_cfg cfg{};
  cfg.type = PL_MAP_DICT;
  cfg.flags = flags;
  return pl_map_new(&cfg);
}

void pl_map_free(pl_map* m) {
  if (!m) return;
  os_mutex_lock(m->lock);
  if (m->type == PL_MAP_DICT)
    dict_exit(dict_of(m));
  else if (m->type == PL_MAP_AVL)
    avl_free(avl_of(m));
  os_mutex_unlock(m->lock);
  os_mutex_free(m->lock);
  os_free(m);
}

int pl_map_set(pl_map* m, const void* key, void* value) {
  if (!m) return -1;
  os_mutex_guard g(m->lock);
  if (m->type == PL_MAP_DICT) return dict_set(dict_of(m), key, value);
  // Replacing an existing key's value is a success too.
  if (m->type == PL_MAP_AVL) return avl_insert(avl_of(m), key, value) >= 0 ? 0 : -1;
  return -1;
}

int pl_map_del(pl_map* m, const void* key) {
  if (!m) return -1;
  os_mutex_guard g(m->lock);
  if (m->type == PL_MAP_DICT) return dict_del(dict_of(m), key);
  // avl_delete reports a removal with 1; every other result becomes -1.
  if (m->type == PL_MAP_AVL) return avl_delete(avl_of(m), key) == 1 ? 0 : -1;
  return -1;
}

void* pl_map_get(pl_map* m, const void* key) {
  if (!m) return nullptr;
  os_mutex_guard g(m->lock);
  return get_imp(m, key);
}

void* pl_map_get_nolock(pl_map* m, const void* key) { return m ? get_imp(m, key) : nullptr; }

// Goes through pl_map_get and so takes the lock; a stored null value cannot be told from a missing
// key and also yields def.
void* pl_map_get_def(pl_map* m, const void* key, void* def) {
  void* v = pl_map_get(m, key);
  return v ? v : def;
}

int64_t pl_map_count(pl_map* m) {
  if (!m) return -1;
  os_mutex_guard g(m->lock);
  if (m->type == PL_MAP_DICT) return dict_count(dict_of(m));
  if (m->type == PL_MAP_AVL) return static_cast<int64_t>(avl_count(avl_of(m)));
  return -1;
}

void pl_map_lock(pl_map* m) {
  if (m) os_mutex_lock(m->lock);
}

void pl_map_unlock(pl_map* m) {
  if (m) os_mutex_unlock(m->lock);
}

// The AVL branch starts the tree iterator in the requested order; a dictionary starts from the
// zeroed record (pos 0) and takes its first entry through pl_map_iter_next.
void pl_map_iter_first(pl_map* m, pl_map_iter* iter, int order) {
  memset(iter, 0, sizeof *iter);
  if (m && m->type == PL_MAP_AVL) {
    avl_iter_first(&iter->avl, avl_of(m), order);
    iter->key = iter->avl.key;
    iter->value = iter->avl.value;
    return;
  }
  pl_map_iter_next(m, iter);
}

void pl_map_iter_next(pl_map* m, pl_map_iter* iter) {
  if (m && m->type == PL_MAP_AVL) {
    avl_iter_next(&iter->avl);
    iter->key = iter->avl.key;
    iter->value = iter->avl.value;
    return;
  }
  // dict_next advances pos and fills key and value; when it fails, or the map is null or of an
  // unknown type, the iterator is marked ended with pos -1 and null key and value.
  if (!m || m->type != PL_MAP_DICT || dict_next(dict_of(m), &iter->pos, &iter->key, &iter->value) < 0) {
    iter->pos = -1;
    iter->key = nullptr;
    iter->value = nullptr;
  }
}

int pl_map_foreach(pl_map* m, pl_map_each_fn fn, void* arg) {
  if (!m || !fn) return 0;
  os_mutex_guard g(m->lock);
  pl_map_iter it;
  for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it)) fn(arg, it.key, it.value);
  return 0;
}

// Walks from the first entry on every call, so reaching entry n takes n + 1 steps; for n 2 it
// returns at the third entry. Takes no lock, like the iterator it uses.
int pl_map_nth(pl_map* m, int64_t n, const void** key, void** value) {
  if (!m || n < 0) return -1;
  pl_map_iter it;
  int64_t i = 0;
  for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it), ++i) {
    if (i != n) continue;
    if (key) *key = it.key;
    if (value) *value = it.value;
    return 0;
  }
  return -1;
}

/*
 * Keeps an AVL tree of key and value nodes, each with a balance of right height minus left, and
 * rebuilds it by recursing through links so that a rotation can re-point the parent's pointer in
 * place. The recursive helpers tell the caller whether its subtree grew or shrank, and rebalance
 * then shifts a balance or rotates the node above. The tree's flags decide whether keys and values
 * are duplicated on insert and how they are released on replace, delete and free. Iterators walk
 * with an explicit stack of pending nodes, and the check functions recompute heights and order to
 * verify the invariants.
 */
#include "libpal/basic/avl.h"

#include <cstring>
#include <memory>

#include "libpal/basic/cmp.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/os/os_assert.h"

namespace {

// Either text-key flag selects string comparison by default and makes a null key invalid for
// insert, delete and lookup.
bool text_keys(const pl_avl* t) { return (t->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_REF)) != 0; }

// Squashes any comparator result to -1, 0 or 1, because the side is used directly as a balance
// step in rebalance; a comparator returning 42 would otherwise add 42 to a balance.
int order_of(const pl_avl* t, const void* a, const void* b) {
  const int c = t->cmp_fn(a, b);
  return (c > 0) - (c < 0);
}

// Returns a reference to the link, so callers can both read a child and re-point it, as in
// child(n, d) = child(c, -d) during a rotation.
pl_avl_node*& child(pl_avl_node* n, int side) { return side < 0 ? n->left : n->right; }

void default_free(void*, void* value) { os_free(value); }

// Flags are tested in this order, so with both PL_MAP_VAL_TEXT and PL_MAP_VAL_OWN the value goes
// back to hpool, not os_free; with none of the three it is left alone.
void release_value(const pl_avl* t, void* value) {
  if (t->flags & PL_MAP_VAL_TEXT)
    mem_pool_mgr_free(t->hpool, value);
  else if (t->flags & PL_MAP_VAL_OWN)
    os_free(value);
  else if (t->flags & PL_AVL_VAL_CB)
    t->free_fn(t->user, value);
}

// Only copied keys are released; referenced text keys and pointer keys stay the caller's.
void release_key(const pl_avl* t, void* key) {
  if (t->flags & PL_MAP_KEY_COPY) mem_pool_mgr_free(t->hpool, key);
}

// The key and value as the tree stores them: copies where the flags ask for
// them. False, with nothing left allocated, when memory runs out.
bool make_copies(pl_avl* t, const void* key, void* value, void** k, void** v) {
  *k = const_cast<void*>(key);
  *v = value;
  if ((t->flags & PL_MAP_KEY_COPY) && !(*k = mem_pool_mgr_strdup(t->hpool, static_cast<const char*>(key))))
    return false;
  // A null value is stored as null even for text values; if the value copy fails, the key copy
  // just made is released so nothing stays allocated.
  if ((t->flags & PL_MAP_VAL_TEXT) && value &&
      !(*v = mem_pool_mgr_strdup(t->hpool, static_cast<const char*>(value)))) {
    if (*k != key) mem_pool_mgr_free(t->hpool, *k);
    return false;
  }
  return true;
}

// Restores the balance of *link after its side `d` (-1 left, 1 right) grew
// or its other side shrank.
void rebalance(pl_avl_node** link, int d) {
  pl_avl_node* n = *link;
  // When n did not already lean to side d, the growth only shifts its balance: -d becomes 0, 0
  // becomes d.
  if (n->balance != d) {
    n->balance += d;
    return;
  }
  pl_avl_node* c = child(n, d);
  if (c->balance != -d) {  // single rotation: c comes up
    child(n, d) = child(c, -d);
    child(c, -d) = n;
    // With c->balance == d (insertion) both end at 0; with c->balance == 0 (only during deletion)
    // n keeps d and c gets -d, and the subtree keeps its height.
    n->balance = d - c->balance;
    c->balance -= d;
    *link = c;
    return;
  }
  pl_avl_node* g = child(c, -d);  // double rotation: c's inner child comes up
  child(c, -d) = child(g, d);
  child(n, d) = child(g, -d);
  child(g, d) = c;
  child(g, -d) = n;
  // g's old lean decides which side misses a grandchild: if g leaned d, n ends short on its d side
  // and gets -d; if it leaned -d, c gets d.
  n->balance = g->balance == d ? -d : 0;
  c->balance = g->balance == -d ? d : 0;
  g->balance = 0;
  *link = g;
}

// 1 added, 0 replaced, -1 out of memory; *grew tells the caller whether the
// subtree at *link got higher.
int insert_at(pl_avl* t, pl_avl_node** link, const void* key, void* value, bool* grew) {
  pl_avl_node* n = *link;
  // *grew is cleared first so that a failed allocation or copy reports no growth and the callers
  // above skip rebalancing.
  if (!n) {
    *grew = false;
    auto* node = static_cast<pl_avl_node*>(mem_slab_mgr_malloc(t->hslab));
    CHK_ASSERT(node != NULL, -1);
    void *k, *v;
    if (!make_copies(t, key, value, &k, &v)) {
      mem_slab_mgr_free(t->hslab, node);
      return -1;
    }
    *node = {k, v, nullptr, nullptr, 0};
    *link = node;
    ++t->count;
    *grew = true;
    return 1;
  }
  const int c = order_of(t, key, n->key);
  // Equal keys replace in place; the copies are made before anything is released, so a failed copy
  // leaves the old key and value intact.
  if (c == 0) {
    *grew = false;
    void *k, *v;
    if (!make_copies(t, key, value, &k, &v)) return -1;
    // With PL_MAP_KEY_COPY the fresh copy always differs, so the old copy is freed; a referenced
    // key is simply swapped for the caller's pointer.
    if (k != n->key) release_key(t, n->key);
    // The same pointer set again stays stored: nothing to release.
    if (v != n->value) release_value(t, n->value);
    n->key = k;
    n->value = v;
    return 0;
  }
  // The child's link is passed so that a rotation below re-points this node's pointer.
  const int r = insert_at(t, &child(n, c), key, value, grew);
  // After rebalancing, a balance of 0 means the extra height was absorbed or rotated away, so
  // growth stops rising.
  if (*grew) {
    rebalance(link, c);
    *grew = (*link)->balance != 0;
  }
  return r;
}

// Detaches the extreme node on side `dir` of the subtree at *link.
pl_avl_node* detach_extreme(pl_avl_node** link, int dir, bool* shrank) {
  pl_avl_node* n = *link;
  // At the extreme node its other child, possibly null, takes its place, and the subtree is one
  // level lower.
  if (!child(n, dir)) {
    *link = child(n, -dir);
    *shrank = true;
    return n;
  }
  pl_avl_node* x = detach_extreme(&child(n, dir), dir, shrank);
  // The dir side lost a level, so the balance moves toward -dir; a resulting 0 means this subtree
  // got lower too.
  if (*shrank) {
    rebalance(link, -dir);
    *shrank = (*link)->balance == 0;
  }
  return x;
}

// 1 removed, 0 missing; *shrank tells the caller whether the subtree at
// *link got lower.
int delete_at(pl_avl* t, pl_avl_node** link, const void* key, bool* shrank) {
  pl_avl_node* n = *link;
  *shrank = false;
  if (!n) return 0;
  const int c = order_of(t, key, n->key);
  if (c != 0) {
    const int r = delete_at(t, &child(n, c), key, shrank);
    if (*shrank) {
      // Side c lost a level: a node leaning c becomes level and passes the shrink up, while a
      // level node leans -c and stops it.
      rebalance(link, -c);
      *shrank = (*link)->balance == 0;
    }
    return r;
  }
  // Key and value are released while the node is still linked; its memory goes back to hslab only
  // after relinking.
  release_key(t, n->key);
  release_value(t, n->value);
  --t->count;
  if (n->left && n->right) {
    // The neighbour comes from the higher side (left when level).
    const int side = n->balance <= 0 ? -1 : 1;
    bool sub_shrank = false;
    // The neighbour is detached first, so n's child link already lacks it when x takes over n's
    // children and balance.
    pl_avl_node* x = detach_extreme(&child(n, side), -side, &sub_shrank);
    x->left = n->left;
    x->right = n->right;
    x->balance = n->balance;
    *link = x;
    if (sub_shrank) {
      rebalance(link, -side);
      *shrank = (*link)->balance == 0;
    }
  } else {
    *link = n->left ? n->left : n->right;
    *shrank = true;
  }
  mem_slab_mgr_free(t->hslab, n);
  return 1;
}

// Height of the subtree, or -1 when a balance is wrong.
int checked_height(const pl_avl_node* n) {
  if (!n) return 0;
  const int l = checked_height(n->left);
  const int r = checked_height(n->right);
  // A wrong balance anywhere makes every ancestor return -1 as well.
  if (l < 0 || r < 0 || n->balance != r - l || n->balance < -1 || n->balance > 1) return -1;
  return 1 + (l > r ? l : r);
}

void push_path(avl_iter* it, pl_avl_node* n) {
  // Ascending walks push the left spine, descending the right one, so the top of the stack is
  // always the next node to visit.
  const int dir = it->order ? 1 : -1;
  for (; n; n = child(n, dir)) {
    OS_ASSERT(it->depth < AVL_ITER_MAX_DEPTH);
    it->stack[it->depth++] = n;
  }
}

void pop_current(avl_iter* it) {
  // An empty stack ends the walk by nulling node, key and value, which is what loops test.
  if (it->depth == 0) {
    it->node = nullptr;
    it->key = nullptr;
    it->value = nullptr;
    return;
  }
  it->node = it->stack[--it->depth];
  it->key = it->node->key;
  it->value = it->node->value;
}

}  // namespace

pl_avl* avl_new(const pl_map_cfg* cfg) {
  const pl_map_cfg none{};
  if (!cfg) cfg = &none;
  auto* avl = static_cast<pl_avl*>(os_zalloc(sizeof(pl_avl)));
  CHK_ASSERT(avl != NULL, nullptr);
  // Whenever the function leaves before release(), the guard hands the partly built tree to
  // avl_free, which skips managers still null.
  std::unique_ptr<pl_avl, void (*)(pl_avl*)> guard(avl, avl_free);
  avl->flags = cfg->flags;
  // Comparator defaults: text keys compare as strings, all others by pointer value.
  avl->cmp_fn = cfg->cmp_fn ? cfg->cmp_fn : text_keys(avl) ? cmp_str : cmp_ptr;
  avl->free_fn = cfg->free_fn ? cfg->free_fn : default_free;
  avl->user = cfg->user;
  avl->hslab = mem_slab_mgr_init(cfg->node_mgr_flag, cfg->mgr_arg, sizeof(pl_avl_node));
  CHK_ASSERT(avl->hslab != NULL, nullptr);
  avl->hpool = mem_pool_mgr_init(cfg->text_mgr_flag, cfg->mgr_arg);
  CHK_ASSERT(avl->hpool != NULL, nullptr);
  return guard.release();
}

void avl_free(pl_avl* avl) {
  if (!avl) return;
  // Only os_free-owned or callback values need a walk; text copies are left to the pool destroyed
  // below.
  if (avl->flags & (PL_MAP_VAL_OWN | PL_AVL_VAL_CB)) {
    avl_iter it;
    for (avl_iter_first(&it, avl, 0); it.node; avl_iter_next(&it)) release_value(avl, it.value);
  }
  // Nodes and copies go back with their managers.
  if (avl->hslab) mem_slab_mgr_destroy(avl->hslab);
  if (avl->hpool) mem_pool_mgr_destroy(avl->hpool);
  os_free(avl);
}

int avl_insert(pl_avl* avl, const void* key, void* value) {
  // A null key is accepted for pointer keys, where it compares as address 0, and rejected with -1
  // for text keys.
  if (!avl || (!key && text_keys(avl))) return -1;
  bool grew;
  return insert_at(avl, &avl->root, key, value, &grew);
}

int avl_delete(pl_avl* avl, const void* key) {
  if (!avl || (!key && text_keys(avl))) return 0;
  bool shrank;
  return delete_at(avl, &avl->root, key, &shrank);
}

pl_avl_node* avl_find_node(const pl_avl* avl, const void* key) {
  if (!avl || (!key && text_keys(avl))) return nullptr;
  pl_avl_node* n = avl->root;
  while (n) {
    const int c = order_of(avl, key, n->key);
    if (c == 0) return n;
    n = child(n, c);
  }
  return nullptr;
}

// A stored null value and a missing key both give null; avl_find_node tells them apart.
void* avl_get(const pl_avl* avl, const void* key) {
  const pl_avl_node* n = avl_find_node(avl, key);
  return n ? n->value : nullptr;
}

uint64_t avl_count(const pl_avl* avl) { return avl ? avl->count : 0; }

void avl_iter_first(avl_iter* iter, const pl_avl* avl, int order) {
  memset(iter, 0, sizeof *iter);
  iter->order = order ? 1 : 0;
  if (avl) push_path(iter, avl->root);
  pop_current(iter);
}

void avl_iter_next(avl_iter* iter) {
  if (!iter->node) return;
  // After a node, its subtree on the far side (right when ascending) comes next; pushing that
  // subtree's near spine puts its first node on top.
  push_path(iter, child(iter->node, iter->order ? -1 : 1));
  pop_current(iter);
}

int avl_check_order(const pl_avl* avl) {
  if (!avl) return 0;
  avl_iter it;
  avl_iter_first(&it, avl, 0);
  const void* prev = nullptr;
  for (bool first = true; it.node; avl_iter_next(&it), first = false) {
    // Equal neighbours fail too, so duplicate keys count as disorder.
    if (!first && order_of(avl, prev, it.key) >= 0) return 0;
    prev = it.key;
  }
  return 1;
}

int avl_check(const pl_avl* avl) {
  // Balances and heights are checked first, then order, and finally the stored count against a
  // full walk.
  if (!avl || checked_height(avl->root) < 0 || !avl_check_order(avl)) return 0;
  uint64_t n = 0;
  avl_iter it;
  for (avl_iter_first(&it, avl, 0); it.node; avl_iter_next(&it)) ++n;
  return n == avl->count;
}

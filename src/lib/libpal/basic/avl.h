// AVL tree: the ordered implementation behind a map of the AVL type
// (pl_map.h), usable on its own.
//
// Nodes come from a fixed-size allocation manager and copied keys and values
// from an any-size one, so that freeing the tree releases its memory in two
// steps. Keys are compared by the configured function, else as texts (key
// flags PL_MAP_KEY_COPY or PL_MAP_KEY_REF), else by pointer value. No lock:
// the caller serialises access.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map_cfg.h"

struct mem_alloc_mgr;

struct pl_avl_node {
  void* key;
  void* value;
  pl_avl_node* left;
  pl_avl_node* right;
  int32_t balance;  // height of the right subtree minus the left: -1, 0 or 1
};

struct pl_avl {
  uint32_t flags;  // PL_MAP_KEY_*, PL_MAP_VAL_TEXT, PL_MAP_VAL_OWN (os_free), PL_AVL_VAL_CB
  pl_map_cmp_fn cmp_fn;
  pl_map_free_fn free_fn;
  void* user;
  mem_alloc_mgr* hslab;  // nodes
  mem_alloc_mgr* hpool;  // copied keys and values
  pl_avl_node* root;
  uint64_t count;
};

// Deeper than any tree that fits in memory.
constexpr int AVL_ITER_MAX_DEPTH = 100;

// An in-order walk; at the end key, value and node are null.
struct avl_iter {
  const void* key;
  void* value;
  pl_avl_node* node;
  pl_avl_node* stack[AVL_ITER_MAX_DEPTH];
  int depth;
  int order;  // 0 ascending, 1 descending
};

// An empty tree configured by `cfg` (null: defaults); null on failure.
pl_avl* avl_new(const pl_map_cfg* cfg);
// Releases every value (in ascending order), the nodes, the copies and the
// tree.
void avl_free(pl_avl* avl);

// 1 when a node was added, 0 when an existing key's value was replaced, -1
// when memory ran out (the tree is then unchanged).
int avl_insert(pl_avl* avl, const void* key, void* value);
// 1 when a node was removed, 0 when the key was missing.
int avl_delete(pl_avl* avl, const void* key);
pl_avl_node* avl_find_node(const pl_avl* avl, const void* key);
void* avl_get(const pl_avl* avl, const void* key);
uint64_t avl_count(const pl_avl* avl);

void avl_iter_first(avl_iter* iter, const pl_avl* avl, int order);
void avl_iter_next(avl_iter* iter);

// 1 when an ascending walk sees strictly increasing keys, else 0.
int avl_check_order(const pl_avl* avl);
// 1 when every balance is the true height difference and within -1..1, the
// keys strictly increase and the node count is right; else 0.
int avl_check(const pl_avl* avl);

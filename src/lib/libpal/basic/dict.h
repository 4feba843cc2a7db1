// Open-addressing hash dictionary: the implementation behind a map of the
// dictionary type (pl_map.h), usable on its own.
//
// Keys are texts (copied or borrowed) or 32-bit integers; an integer key of 0
// or -1 cannot be stored (they mark empty and deleted slots). No lock: the
// caller serialises access.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map_cfg.h"

struct pl_dict_slot {
  void* key;  // null: empty; all ones: deleted
  void* value;
  uint32_t hash;
};

struct pl_dict {
  uint32_t flags;
  uint64_t used;  // live keys
  uint64_t fill;  // slots taken by new keys since the last rebuild
  uint64_t size;  // slots, a power of two
  pl_dict_slot* slots;
  pl_map_key_fn key_fn;
  pl_map_cmp_fn cmp_fn;
  pl_map_free_fn free_fn;
  void* user;
};

// A dictionary of 8 empty slots configured by `cfg` (null: all defaults);
// null when memory runs out.
pl_dict* dict_new(const pl_map_cfg* cfg);
pl_dict* dict_new_flags(uint32_t flags);
// Frees the dictionary with its copied keys and owned values.
void dict_exit(pl_dict* d);

// Inserts or replaces; 0, or -1 when the key cannot be stored or memory runs
// out (the dictionary is then unchanged).
int dict_set(pl_dict* d, const void* key, void* value);
// 0, or -1 when the key is missing.
int dict_del(pl_dict* d, const void* key);
// The value, or `def` when d or key is null or the key is missing.
void* dict_get_def(pl_dict* d, const void* key, void* def);
int64_t dict_count(const pl_dict* d);

// The first live slot at index *pos or above: its key and value, and *pos
// moves past it; 0. At the end the key is null, the value null and the result
// -1 (also for null arguments or a negative *pos).
int dict_next(const pl_dict* d, int64_t* pos, const void** key, void** value);
// Steps through every entry and does nothing else.
void dict_walk(const pl_dict* d);

struct dict_key_node {
  char* key;  // a copy, os_free it
  dict_key_node* next;
};
// A list of copies of the live text keys in slot order; the caller frees the
// nodes and the copies with os_free. The key count, or -1 for a dictionary of
// integer keys or when memory runs out (nothing is left allocated).
int64_t dict_get_key_list(const pl_dict* d, dict_key_node** list);

// floor(log2(x)); 0 for 0 and 1.
int pl_log2(uint32_t x);
int pl_log2_64(uint64_t x);

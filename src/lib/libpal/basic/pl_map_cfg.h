// The creation record shared by the map and its two implementations, the hash
// dictionary (dict.h) and the AVL tree (avl.h).
//
// Zero the record, then set what is needed; null functions take defaults.
#pragma once

#include <cstdint>

enum : int32_t {
  PL_MAP_DICT = 1,  // 0 also selects the dictionary
  PL_MAP_AVL = 2,
};

enum : uint32_t {
  // Text keys copied on insertion and freed on removal.
  PL_MAP_KEY_COPY = 0x1,
  // Text keys borrowed: the caller keeps them alive. Without either key flag,
  // the key argument is a 32-bit integer passed as the pointer value itself.
  PL_MAP_KEY_REF = 0x2,
  // Values are texts that the map copies on set and frees on replace, delete
  // and destruction.
  PL_MAP_VAL_TEXT = 0x100,
  // Dictionary: values are handed to the map, which releases each through the
  // free callback. AVL tree: values are released with os_free.
  PL_MAP_VAL_OWN = 0x200,
  // AVL tree only: values are released through the free callback.
  PL_AVL_VAL_CB = 0x400,
};

// The bytes of a text key to hash; their count goes to *len.
using pl_map_key_fn = const void* (*)(const void* key, uint32_t* len);
// 0 when the keys are equal (the AVL tree also uses the sign for order).
using pl_map_cmp_fn = int (*)(const void* a, const void* b);
// Releases a value the map owns.
using pl_map_free_fn = void (*)(void* user, void* value);

struct pl_map_cfg {
  int32_t type;    // 0 or PL_MAP_DICT, or PL_MAP_AVL; anything else is refused
  uint32_t flags;  // PL_MAP_* bits
  int32_t lock;    // non-zero: the map gets a mutex of its own
  // AVL tree only: the flags of its node and text allocators (both 0) and
  // their shared argument.
  int32_t node_mgr_flag;
  int32_t text_mgr_flag;
  void* mgr_arg;
  pl_map_key_fn key_fn;    // null: a text key's bytes without the NUL
  pl_map_cmp_fn cmp_fn;    // null: byte-wise text comparison
  pl_map_free_fn free_fn;  // null: os_free
  void* user;              // handed to free_fn
};

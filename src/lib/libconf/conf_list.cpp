// Lists stored as the digit keys 0, 1, ... of a section, and section maps.
#include <string>

#include "libconf/conf.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"

str_vector* conf_get_list(conf_handle* h, const char* section) {
  str_vector* keys = conf_get_keys(h, section);
  if (!keys) return nullptr;
  str_vector* list = str_vector_new(STR_VEC_OWN | STR_VEC_NO_EMPTY | STR_VEC_UNIQUE);
  for (uint32_t i = 0; list && i < keys->len; i++) {
    if (!str_is_digits(keys->items[i])) continue;
    const char* v = conf_get_str(h, section, keys->items[i], nullptr);
    if (v && str_vector_push_back(list, v) != 0) {
      str_vector_free(list);
      list = nullptr;
    }
  }
  str_vector_free(keys);
  return list;
}

str_map* conf_get_map(conf_handle* h, const char* section) {
  str_vector* keys = conf_get_keys(h, section);
  if (!keys) return nullptr;
  str_map* map = str_map_new(0x161);
  for (uint32_t i = 0; map && i < keys->len; i++) {
    const char* v = conf_get_str(h, section, keys->items[i], "");
    if (str_map_set(map, keys->items[i], v) != 0) {
      str_map_delete(map);
      map = nullptr;
    }
  }
  str_vector_free(keys);
  return map;
}

// Deletes the digit keys of the section except the names "0" to "n-1".
static int clear_digit_keys(conf_handle* h, const char* section, uint32_t n) {
  str_vector* keys = conf_get_keys(h, section);
  if (!keys) return -1;
  for (uint32_t i = 0; i < keys->len; i++) {
    const char* k = keys->items[i];
    if (!str_is_digits(k)) continue;
    bool kept = false;
    for (uint32_t j = 0; j < n && !kept; j++) kept = std::to_string(j) == k;
    if (!kept) conf_del_key(h, section, k);
  }
  str_vector_free(keys);
  return 0;
}

// Stores the items under 0 to n-1 (existing keys keep their place and
// comment), then drops every other digit key, so that an item removed from
// the list cannot stay behind under a key outside 0..n-1.
static int rewrite_list(conf_handle* h, const char* section, const str_vector* list) {
  int rc = 0;
  for (uint32_t i = 0; i < list->len; i++) {
    if (conf_set_str(h, section, std::to_string(i).c_str(), list->items[i]) != 0) rc = -1;
  }
  if (clear_digit_keys(h, section, list->len) != 0) rc = -1;
  return rc;
}

// Adds a missing value or removes a present one, then rewrites the list.
static int list_edit(conf_handle* h, const char* section, const char* value, bool add) {
  str_vector* list = conf_get_list(h, section);
  if (!list || !value) {
    str_vector_free(list);
    return -1;
  }
  int rc = 0;
  if (add && str_vector_find_exact(list, value) < 0) {
    rc = str_vector_push_back(list, value) == 0 ? rewrite_list(h, section, list) : -1;
  } else if (!add && str_vector_remove(list, value) == 0) {
    rc = rewrite_list(h, section, list);
  }
  str_vector_free(list);
  return rc;
}

int conf_list_add(conf_handle* h, const char* section, const char* value) {
  return list_edit(h, section, value, true);
}

int conf_list_del(conf_handle* h, const char* section, const char* value) {
  return list_edit(h, section, value, false);
}

int conf_list_clear(conf_handle* h, const char* section) { return clear_digit_keys(h, section, 0); }

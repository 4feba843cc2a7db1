// Driver registry, opening and the access calls that forward to a driver.
#define LOG_TAG "conf"
#include "libconf/conf.h"

#include <mutex>

#include "libconf/ini/ini_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_var.h"
#include "libpal/string/str_vector.h"

namespace {

// Fixed table of driver slots. register_builtin puts the ini driver into the first empty slot, and
// the lookups below try the slots in index order, skipping null ones.
constexpr int kDrvSlots = 4;
const conf_drv* g_drvs[kDrvSlots];
conf_drv g_ini_drv;

// std::call_once makes this run once per process, even when the first calls come at the same time.
// Each entry point that scans g_drvs calls it first, so the ini driver is in place before any
// lookup.
void register_builtin() {
  static std::once_flag once;
  std::call_once(once, [] {
    // g_ini_drv has static storage, so the pointer kept in the slot stays valid for the whole
    // program.
    ini_conf_get_drv(&g_ini_drv);
    for (auto& slot : g_drvs) {
      if (!slot) {
        slot = &g_ini_drv;
        break;
      }
    }
  });
}

// Wraps a driver's state in a handle. A null state, from a failed driver load, gives null. When
// the handle itself cannot be allocated, the state is released through the same driver, so it does
// not leak.
conf_handle* new_handle(void* state, const conf_drv* drv) {
  if (!state) return nullptr;
  auto* h = static_cast<conf_handle*>(os_malloc(sizeof(conf_handle)));
  if (!h) {
    drv->free(state);
    return nullptr;
  }
  h->state = state;
  h->drv = drv;
  return h;
}

}  // namespace

conf_handle* conf_load_imp(const char* name, int create) {
  CHK_ASSERT(name != NULL, nullptr);
  register_builtin();
  for (const conf_drv* drv : g_drvs) {
    // The first driver that takes the name decides.
    if (drv && drv->probe(name) == 0) return new_handle(drv->load(name, create), drv);
  }
  // Also reached when no registered driver's probe returned 0. With only the ini driver
  // registered, a name such as "a.json" gives null.
  return nullptr;
}

conf_handle* conf_load(const char* name) { return conf_load_imp(name, 0); }

conf_handle* conf_create_load(const char* name) { return conf_load_imp(name, 1); }

// Chooses the driver by its type field instead of probing a name. With only the ini driver
// registered, any type other than 0 gives null.
conf_handle* conf_load_str(const char* text, int type) {
  register_builtin();
  for (const conf_drv* drv : g_drvs) {
    if (drv && drv->type == type) return new_handle(drv->load_str(text, type), drv);
  }
  return nullptr;
}

int conf_free(conf_handle* h) {
  // A null handle is accepted, which lets the one-shot readers free a handle whose load failed.
  if (!h) return 0;
  h->drv->free(h->state);
  os_free(h);
  return 0;
}

int conf_set_file_mode(conf_handle* h, uint32_t mode) {
  // The type check matters because ini_conf_set_mode reads the state as an ini_conf, and another
  // driver's state would be misread.
  if (!h || h->drv->type != 0) return -1;
  return ini_conf_set_mode(h->state, mode);
}

const char* conf_get_str(conf_handle* h, const char* section, const char* key, const char* def) {
  // Like the other forwarding calls, this dereferences h without a check, so h must come from a
  // successful load.
  return h->drv->get(h->state, section, key, def);
}

int conf_set_str(conf_handle* h, const char* section, const char* key, const char* value) {
  return h->drv->set(h->state, section, key, value);
}

str_vector* conf_get_sections(conf_handle* h) { return h->drv->sections(h->state); }

str_vector* conf_get_keys(conf_handle* h, const char* section) { return h->drv->keys(h->state, section); }

// Filters the full section list into a new vector with the same flags, and the full list is always
// freed. A null pattern string returns the full list unchanged. A failed push frees the partial
// result and ends the loop through the out test, so a memory failure gives null.
str_vector* conf_get_sections_glob(conf_handle* h, const char* patterns) {
  str_vector* all = conf_get_sections(h);
  if (!all || !patterns) return all;
  str_vector* out = str_vector_new(all->flags);
  for (uint32_t i = 0; out && i < all->len; i++) {
    if (pl_glob_match_any(all->items[i], patterns) && str_vector_push_back(out, all->items[i]) != 0) {
      str_vector_free(out);
      out = nullptr;
    }
  }
  str_vector_free(all);
  return out;
}

int conf_del_section(conf_handle* h, const char* section) { return h->drv->del_section(h->state, section); }

int conf_del_key(conf_handle* h, const char* section, const char* key) {
  return h->drv->del_key(h->state, section, key);
}

int conf_rename_section(conf_handle* h, const char* old_name, const char* new_name) {
  return h->drv->rename_section(h->state, old_name, new_name);
}

int conf_rename_key(conf_handle* h, const char* section, const char* old_name, const char* new_name) {
  return h->drv->rename_key(h->state, section, old_name, new_name);
}

int conf_dump(conf_handle* h) { return h->drv->dump(h->state); }

int conf_save_file(conf_handle* h) { return h->drv->save(h->state); }

// 1 when the vector holds the name; frees the vector.
static int take_has(str_vector* v, const char* name) {
  // A null vector or a null name counts as not found, and the vector is freed in every case.
  int found = v && name && str_vector_find(v, name) >= 0;
  str_vector_free(v);
  return found;
}

int conf_has_section(conf_handle* h, const char* section) { return take_has(conf_get_sections(h), section); }

int conf_has_key(conf_handle* h, const char* section, const char* key) {
  return take_has(conf_get_keys(h, section), key);
}

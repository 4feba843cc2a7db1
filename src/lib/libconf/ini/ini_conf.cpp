// Implements the ini configuration driver over a dictionary. Each loaded configuration is an
// ini_conf holding its file name, its dictionary and its save mode, and every driver call casts
// its void state back to that record. Keys live as "section\tkey" entries, and a set first creates
// the section entry so that the section is listed and written. ini_conf_get_drv packs these
// functions into the conf_drv record that conf.cpp registers. Parsing, writability checks, removal
// and renaming in the dictionary come from the iniparser functions.
#define LOG_TAG "conf"
#include "libconf/ini/ini_conf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libconf/ini/iniparser.h"
#include "libpal/env/malloc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_var.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/zqfile.h"

namespace {

ini_conf* st(void* state) { return static_cast<ini_conf*>(state); }

// Example: section "net" and key "port" give "net\tport". Section "" gives "\tport", the form used
// for keys that stand before any section.
std::string entry_key(const char* section, const char* key) { return std::string(section) + '\t' + key; }

// Takes ownership of d and destroys it when the state cannot be built, so callers never free it
// themselves. A null name, used for text configurations, leaves name null.
ini_conf* new_state(const char* name, dictionary* d) {
  if (!d) return nullptr;
  auto* c = static_cast<ini_conf*>(os_zalloc(sizeof(ini_conf)));
  if (c && name && !(c->name = os_strdup(name))) {
    os_free(c);
    c = nullptr;
  }
  if (!c) {
    dictionary_destroy(d);
    return nullptr;
  }
  c->d = d;
  return c;
}

}  // namespace

int ini_conf_create_file(const char* name, uint32_t mode);  // ini_save.cpp

int ini_conf_probe(const char* name) {
  // Matches without regard to case. Returns 0 to claim the name and 1 otherwise, as conf_load_imp
  // expects from probe.
  return name && pl_glob_imatch_any(name, "*.ini|*.zqi|*.inf|*.cfg|*.dat") ? 0 : 1;
}

void* ini_conf_load(const char* name, int create) {
  if (!name) return nullptr;
  struct stat sb;
  // A readable file is parsed directly. lstat rather than stat is used, so a dangling symlink
  // counts as existing and nothing is created through it.
  if (zqfile* f = zqfile_fopen(name, "r")) {
    zqfile_fclose(f);
  } else if (!create || lstat(name, &sb) == 0 || errno != ENOENT || ini_conf_create_file(name, 0) != 0) {
    // Only a missing file is created: one that exists but cannot be read
    // is left as it is.
    return nullptr;
  }
  // A failed parse gives a null dictionary, which new_state turns into a null state.
  return new_state(name, ini_parse_file(name));
}

void* ini_conf_load_str(const char* text, int) { return new_state(nullptr, ini_parse_text(text)); }

void ini_conf_free(void* state) {
  ini_conf* c = st(state);
  if (!c) return;
  os_free(c->name);
  dictionary_destroy(c->d);
  os_free(c);
}

const char* ini_conf_get(void* state, const char* section, const char* key, const char* def) {
  if (!state || !section || !key) return def;
  // The lookup default is null, so an absent key and a present entry with a null value both yield
  // def.
  const char* v = dictionary_lookup(st(state)->d, entry_key(section, key).c_str(), nullptr);
  return v ? v : def;
}

int ini_conf_set(void* state, const char* section, const char* key, const char* value) {
  if (!state || !value || !ini_entry_writable(section, key, value)) return -1;
  dictionary* d = st(state)->d;
  // The keys before the first section have no section entry.
  if (section[0] && dictionary_find(d, section) < 0 && dictionary_store(d, section, nullptr, nullptr) != 0)
    return -1;
  // For section "" only the "\tkey" entry is stored, with no section entry.
  return dictionary_store_value(d, entry_key(section, key).c_str(), value);
}

str_vector* ini_conf_sections(void* state) {
  if (!state) return nullptr;
  str_vector* v = str_vector_new(STR_VEC_OWN | STR_VEC_NO_EMPTY | STR_VEC_UNIQUE);
  const dictionary* d = st(state)->d;
  for (int i = 0; v && i < d->size; i++) {
    // Section entries are exactly the keys without a TAB. They are listed in slot order.
    if (d->key[i] && !strchr(d->key[i], '\t') && str_vector_push_back(v, d->key[i]) != 0) {
      str_vector_free(v);
      return nullptr;
    }
  }
  return v;
}

str_vector* ini_conf_keys(void* state, const char* section) {
  if (!state || !section) return nullptr;
  str_vector* v = str_vector_new(STR_VEC_OWN | STR_VEC_NO_EMPTY | STR_VEC_UNIQUE);
  const dictionary* d = st(state)->d;
  // A named section without its entry gives an empty vector. The section "" needs no entry.
  if (!v || (section[0] && dictionary_find(d, section) < 0)) return v;
  size_t len = strlen(section);
  for (int i = 0; i < d->size; i++) {
    const char* k = d->key[i];
    // Requires the prefix followed by a TAB, then pushes the text after that TAB: "net\tport"
    // gives "port".
    if (k && strncmp(k, section, len) == 0 && k[len] == '\t' && str_vector_push_back(v, k + len + 1) != 0) {
      str_vector_free(v);
      return nullptr;
    }
  }
  return v;
}

int ini_conf_del_section(void* state, const char* section) {
  return state ? ini_remove_section(st(state)->d, section) : -1;
}

int ini_conf_del_key(void* state, const char* section, const char* key) {
  if (!state || !section || !key) return -1;
  return ini_remove(st(state)->d, entry_key(section, key).c_str());
}

int ini_conf_rename_section(void* state, const char* old_name, const char* new_name) {
  // The keys before the first section cannot be renamed into a section, nor
  // a section into them, and the new name must be writable.
  if (!state || !old_name || !old_name[0] || !new_name || !new_name[0] ||
      !ini_entry_writable(new_name, nullptr, nullptr)) {
    return -1;
  }
  return ini_rename_section(st(state)->d, old_name, new_name);
}

int ini_conf_rename_key(void* state, const char* section, const char* old_name, const char* new_name) {
  if (!state || !section || !old_name || !new_name) return -1;
  dictionary* d = st(state)->d;
  int i = dictionary_find(d, entry_key(section, old_name).c_str());
  // A missing key gives -1. Renaming a key to its own name gives 0 and changes nothing.
  if (i < 0 || strcmp(old_name, new_name) == 0) return i < 0 ? -1 : 0;
  std::string new_key = entry_key(section, new_name);
  // Writability is checked against the existing value, because the renamed line is written out
  // with that value.
  if (dictionary_find(d, new_key.c_str()) >= 0 || !ini_entry_writable(section, new_name, d->val[i]))
    return -1;
  // Only the slot's key text and hash change, so the value, comment and position stay as they
  // were.
  char* k = os_strdup(new_key.c_str());
  if (!k) return -1;
  os_free(d->key[i]);
  d->key[i] = k;
  d->hash[i] = dictionary_key_hash(k);
  return 0;
}

int ini_conf_set_mode(void* state, uint32_t mode) {
  ini_conf* c = st(state);
  // The mode must be non-zero and fit within 07777, that is, the permission bits plus setuid,
  // setgid and sticky.
  if (!c || mode == 0 || (mode & ~07777u)) return -1;
  c->mode = mode;
  // A missing file is not an error: the mode stays recorded in the state for later saves. A
  // configuration made from text has no name and only records the mode.
  if (c->name && chmod(c->name, mode) != 0 && errno != ENOENT) return -1;
  return 0;
}

int ini_conf_get_drv(conf_drv* drv) {
  *drv = conf_drv{0,
                  ini_conf_probe,
                  ini_conf_load,
                  ini_conf_load_str,
                  ini_conf_free,
                  ini_conf_get,
                  ini_conf_set,
                  ini_conf_sections,
                  ini_conf_keys,
                  ini_conf_del_section,
                  ini_conf_del_key,
                  ini_conf_rename_section,
                  ini_conf_rename_key,
                  ini_conf_dump,
                  ini_conf_save};
  return 0;
}

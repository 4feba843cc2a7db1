// One-shot reads of a configuration file, and merging one file into another.
#include "libconf/conf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

char* conf_file_get_str(const char* file, const char* path, const char* def, char* out, size_t size) {
  // A null path or a failed load falls back to def, and conf_free later accepts the null handle.
  conf_handle* h = file ? conf_load(file) : nullptr;
  const char* v = h ? conf_get_path_str(h, path, def) : def;
  // A null def becomes an empty string, so out receives text even when no value and no default
  // exist.
  str_safecopy_trunc(out, size, v ? v : "");
  conf_free(h);
  return out;
}

int conf_file_get_int(const char* file, const char* path, int def) {
  conf_handle* h = file ? conf_load(file) : nullptr;
  int v = h ? conf_get_path_int(h, path, def) : def;
  conf_free(h);
  return v;
}

// Only keys that target already has are updated; keys found only in source are never added. rc is
// -1 when either file fails to load or target's sections cannot be listed. A single failed set is
// not counted and does not change rc.
int conf_file_merge(const char* target, const char* source) {
  conf_handle* dst = target ? conf_load(target) : nullptr;
  conf_handle* src = source ? conf_load(source) : nullptr;
  str_vector* sections = dst && src ? conf_get_sections(dst) : nullptr;
  int rc = sections ? 0 : -1;
  int copied = 0;
  for (uint32_t i = 0; sections && i < sections->len; i++) {
    const char* section = sections->items[i];
    str_vector* keys = conf_get_keys(dst, section);
    for (uint32_t j = 0; keys && j < keys->len; j++) {
      if (!conf_has_key(src, section, keys->items[j])) continue;
      if (conf_set_str(dst, section, keys->items[j], conf_get_str(src, section, keys->items[j], "")) == 0)
        copied++;
    }
    str_vector_free(keys);
  }
  // Saves only when at least one value was written, so an untouched target keeps its file exactly
  // as it was.
  if (copied > 0 && conf_save_file(dst) != 0) rc = -1;
  str_vector_free(sections);
  conf_free(src);
  conf_free(dst);
  return rc;
}

// Section listings and typed lookups on a dictionary.
#include <cstdlib>
#include <cstring>

#include "libconf/ini/iniparser.h"

// Section entries are the keys without a TAB; keys inside a section are stored as section\tkey.
static bool is_section(const char* key) { return key && !strchr(key, '\t'); }

int ini_section_count(const dictionary* d) {
  if (!d) return -1;
  int count = 0;
  for (int i = 0; i < d->size; i++) count += is_section(d->key[i]);
  return count;
}

const char* ini_section_name(const dictionary* d, int n) {
  if (!d || n < 0) return nullptr;
  for (int i = 0; i < d->size; i++) {
    // n counts down as sections pass, so n = 1 returns the second section key met in slot order;
    // an n past the last section gives null.
    if (is_section(d->key[i]) && n-- == 0) return d->key[i];
  }
  return nullptr;
}

// Calls fn(key part) for each key of an existing section; returns the count.
template <typename Fn>
static int each_key(const dictionary* d, const char* section, Fn fn) {
  // A section is listed only when its own entry exists, even if keys with its prefix are stored;
  // fn gets a running index and a pointer into the stored key just past the TAB.
  if (!d || !section || dictionary_find(d, section) < 0) return 0;
  size_t len = strlen(section);
  int count = 0;
  for (int i = 0; i < d->size; i++) {
    const char* k = d->key[i];
    if (k && strncmp(k, section, len) == 0 && k[len] == '\t') fn(count++, k + len + 1);
  }
  return count;
}

int ini_section_key_count(const dictionary* d, const char* section) {
  return each_key(d, section, [](int, const char*) {});
}

const char** ini_section_keys(const dictionary* d, const char* section, const char** out) {
  if (!out) return nullptr;
  // The stored pointers point into the dictionary's own keys, so they are valid only while those
  // entries are.
  each_key(d, section, [out](int i, const char* k) { out[i] = k; });
  return out;
}

const char* ini_value_str(const dictionary* d, const char* key, const char* def) {
  return dictionary_lookup(d, key, def);
}

long ini_value_long(const dictionary* d, const char* key, long def) {
  const char* v = dictionary_lookup(d, key, nullptr);
  // strtol with base 0 reads 0x1f as 31 and 010 as 8; a present value with no number gives 0, not
  // def.
  return v ? strtol(v, nullptr, 0) : def;
}

int ini_value_int(const dictionary* d, const char* key, int def) {
  return static_cast<int>(ini_value_long(d, key, def));
}

double ini_value_double(const dictionary* d, const char* key, double def) {
  const char* v = dictionary_lookup(d, key, nullptr);
  return v ? strtod(v, nullptr) : def;
}

int ini_value_bool(const dictionary* d, const char* key, int def) {
  const char* v = dictionary_lookup(d, key, nullptr);
  if (!v) return def;
  // The v[0] test is needed because strchr also finds the terminating NUL, which would otherwise
  // make an empty value count as true.
  if (strchr("yYtT1", v[0]) && v[0]) return 1;
  if (strchr("nNfF0", v[0]) && v[0]) return 0;
  return def;
}

int ini_has_entry(const dictionary* d, const char* key) { return dictionary_find(d, key) >= 0; }

int ini_store(dictionary* d, const char* key, const char* value) {
  return dictionary_store_value(d, key, value);
}

int ini_remove(dictionary* d, const char* key) { return dictionary_remove(d, key); }

int ini_remove_section(dictionary* d, const char* section) { return dictionary_remove_section(d, section); }

int ini_rename_section(dictionary* d, const char* old_name, const char* new_name) {
  return dictionary_secrename(d, old_name, new_name);
}

// Keeps the ini dictionary as four parallel arrays indexed by slot (key, value, comment, hash). A
// null key marks a free slot, and n counts the used slots. A store reuses an existing key's slot,
// or probes forward from index n for a free one, doubling all four arrays when every slot is in
// use. A removal frees its slot in place without moving any other entry. Lookups scan every slot
// and compare the stored hash before the text. Section operations match keys by the section prefix
// followed by end or TAB, so one pass covers both the section entry and its keys.
#define LOG_TAG "conf"
#include "libconf/ini/dictionary.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/hash/hash_small.h"
#include "libpal/pal_log.h"

// A null key hashes to 0. Free slots also carry hash 0, but dictionary_find tests the key pointer
// before the hash, so they never match.
uint32_t dictionary_key_hash(const char* key) { return key ? hash_one_at_a_time(key, strlen(key)) : 0; }

dictionary* dictionary_create(int size) {
  if (size < 128) size = 128;
  auto* d = static_cast<dictionary*>(os_zalloc(sizeof(dictionary)));
  if (!d) return nullptr;
  d->size = size;
  d->val = static_cast<char**>(os_calloc(size, sizeof(char*)));
  d->key = static_cast<char**>(os_calloc(size, sizeof(char*)));
  d->comment = static_cast<char**>(os_calloc(size, sizeof(char*)));
  d->hash = static_cast<uint32_t*>(os_calloc(size, sizeof(uint32_t)));
  // dictionary_destroy skips the slot loop when the key array is missing, so a partly built
  // dictionary can be handed to it.
  if (!d->val || !d->key || !d->comment || !d->hash) {
    dictionary_destroy(d);
    return nullptr;
  }
  return d;
}

// Also zeroes the hash, so a freed slot looks the same as a slot in a freshly created table.
static void free_slot(dictionary* d, int i) {
  os_free(d->key[i]);
  os_free(d->val[i]);
  os_free(d->comment[i]);
  d->key[i] = d->val[i] = d->comment[i] = nullptr;
  d->hash[i] = 0;
}

void dictionary_destroy(dictionary* d) {
  if (!d) return;
  if (d->key) {
    for (int i = 0; i < d->size; i++) free_slot(d, i);
  }
  os_free(d->val);
  os_free(d->key);
  os_free(d->comment);
  os_free(d->hash);
  os_free(d->trailer);
  os_free(d);
}

int dictionary_find(const dictionary* d, const char* key) {
  if (!d || !key) return -1;
  uint32_t h = dictionary_key_hash(key);
  // Scans all slots, free ones included, because removals leave gaps and entries are not packed at
  // the front.
  for (int i = 0; i < d->size; i++) {
    if (d->key[i] && d->hash[i] == h && strcmp(d->key[i], key) == 0) return i;
  }
  return -1;
}

const char* dictionary_lookup(const dictionary* d, const char* key, const char* def) {
  int i = dictionary_find(d, key);
  return i < 0 ? def : d->val[i];
}

const char* dictionary_lookup_comment(const dictionary* d, const char* key) {
  int i = dictionary_find(d, key);
  return i < 0 ? nullptr : d->comment[i];
}

// A copy of text in *out (null stays null); false when memory runs out.
static bool dup_opt(const char* text, char** out) {
  *out = nullptr;
  if (!text) return true;
  *out = os_strdup(text);
  return *out != nullptr;
}

static int grow(dictionary* d) {
  // Doubles the table: 128 slots become 256. The new arrays are zeroed, so every slot from the old
  // size on starts free.
  int size = d->size * 2;
  auto* val = static_cast<char**>(os_calloc(size, sizeof(char*)));
  auto* key = static_cast<char**>(os_calloc(size, sizeof(char*)));
  auto* comment = static_cast<char**>(os_calloc(size, sizeof(char*)));
  auto* hash = static_cast<uint32_t*>(os_calloc(size, sizeof(uint32_t)));
  // On any allocation failure the old arrays stay in place and the dictionary is unchanged.
  if (!val || !key || !comment || !hash) {
    os_free(val);
    os_free(key);
    os_free(comment);
    os_free(hash);
    return -1;
  }
  // Copying keeps each entry at its slot index, so the listing and writing order survives growth.
  memcpy(val, d->val, d->size * sizeof(char*));
  memcpy(key, d->key, d->size * sizeof(char*));
  memcpy(comment, d->comment, d->size * sizeof(char*));
  memcpy(hash, d->hash, d->size * sizeof(uint32_t));
  os_free(d->val);
  os_free(d->key);
  os_free(d->comment);
  os_free(d->hash);
  d->val = val;
  d->key = key;
  d->comment = comment;
  d->hash = hash;
  d->size = size;
  return 0;
}

int dictionary_store(dictionary* d, const char* key, const char* value, const char* comment) {
  if (!d || !key) return -1;
  // An empty dictionary cannot hold the key, so the search is skipped.
  if (d->n > 0) {
    int i = dictionary_find(d, key);
    if (i >= 0) {
      char* v;
      // The copy is made before the old value is freed, so a memory failure leaves the old value
      // in place. A null value turns the entry into one without a value, and the comment is never
      // touched.
      if (!dup_opt(value, &v)) return -1;
      os_free(d->val[i]);
      d->val[i] = v;
      return 0;
    }
  }
  char *k = nullptr, *v = nullptr, *c = nullptr;
  // All three copies and any growth happen before anything is written, which is why a failure
  // changes nothing. After growth n is below size, so the probe below always finds a free slot.
  if (!dup_opt(key, &k) || !dup_opt(value, &v) || !dup_opt(comment, &c) ||
      (d->n == d->size && grow(d) != 0)) {
    os_free(k);
    os_free(v);
    os_free(c);
    return -1;
  }
  int i = d->n;
  // Worked example: with n=3 and slots 3 and 4 taken, the entry lands in slot 5. The probe wraps
  // from size-1 back to 0.
  for (int tries = 0; d->key[i] && tries < d->size; tries++) i = (i + 1) % d->size;
  d->key[i] = k;
  d->val[i] = v;
  d->comment[i] = c;
  d->hash[i] = dictionary_key_hash(key);
  d->n++;
  return 0;
}

int dictionary_store_value(dictionary* d, const char* key, const char* value) {
  return dictionary_store(d, key, value, nullptr);
}

int dictionary_set_trailer(dictionary* d, const char* text) {
  if (!d) return -1;
  char* t;
  if (!dup_opt(text, &t)) return -1;
  os_free(d->trailer);
  d->trailer = t;
  return 0;
}

int dictionary_remove(dictionary* d, const char* key) {
  int i = dictionary_find(d, key);
  if (i < 0) return -1;
  // Other slots are not moved. A later store may reuse this slot, which is why slot order can
  // differ from insertion order.
  free_slot(d, i);
  d->n--;
  return 0;
}

// 1 when key is the section itself or one of its keys.
static bool in_section(const char* key, const char* section, size_t len) {
  // With section "net", the keys "net" and "net\tport" match. "network" does not match, because
  // the character after the prefix must be the end of the string or a TAB.
  return strncmp(key, section, len) == 0 && (key[len] == '\0' || key[len] == '\t');
}

int dictionary_remove_section(dictionary* d, const char* section) {
  if (!d || !section) return -2;
  size_t len = strlen(section);
  int removed = 0;
  for (int i = 0; i < d->size; i++) {
    if (d->key[i] && in_section(d->key[i], section, len)) {
      free_slot(d, i);
      d->n--;
      removed++;
    }
  }
  // Also returns -2 for null arguments, so a caller cannot tell those apart from an absent
  // section.
  return removed ? 0 : -2;
}

int dictionary_secrename(dictionary* d, const char* old_name, const char* new_name) {
  if (!d || !old_name || !new_name) return -2;
  size_t old_len = strlen(old_name), new_len = strlen(new_name);
  // Keys of the new name without a section entry (the keys before the first
  // section) would be merged silently: refuse them as well.
  for (int i = 0; i < d->size; i++) {
    if (d->key[i] && in_section(d->key[i], new_name, new_len)) {
      LOG_ERR("nsec=%s exist error\n", new_name);
      return -1;
    }
  }
  // Build every new key first so that a failed allocation changes nothing.
  std::vector<std::pair<int, char*>> renames;
  std::string work;
  for (int i = 0; i < d->size; i++) {
    if (!d->key[i] || !in_section(d->key[i], old_name, old_len)) continue;
    // The rest of the key after the old name is kept: "old\tport" becomes "new\tport", and the
    // section entry "old" becomes "new".
    work.assign(new_name).append(d->key[i] + old_len);
    char* k = os_strdup(work.c_str());
    if (!k) {
      for (auto& r : renames) os_free(r.second);
      return -1;
    }
    renames.emplace_back(i, k);
  }
  // Each entry keeps its slot, so the renamed section keeps its place in the listing and in the
  // written file.
  for (auto& [i, k] : renames) {
    os_free(d->key[i]);
    d->key[i] = k;
    // The hash is recomputed; otherwise dictionary_find would skip the renamed key at its hash
    // comparison.
    d->hash[i] = dictionary_key_hash(k);
  }
  int renamed = static_cast<int>(renames.size());
  return renamed ? 0 : -2;
}

#include "libpal/basic/dict.h"

#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/hash_small.h"
#include "libpal/os/os_assert.h"

// Nothing here logs on the set, delete and get paths: the thread-name
// registry calls them under its lock, and logging reads that registry.

namespace {

constexpr uint64_t kInitSize = 8;
const auto kDeleted = reinterpret_cast<void*>(~uintptr_t{0});

bool text_keys(const pl_dict* d) { return (d->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_REF)) != 0; }
bool live(const pl_dict_slot& s) { return s.key && s.key != kDeleted; }

const void* default_key(const void* key, uint32_t* len) {
  *len = static_cast<uint32_t>(strlen(static_cast<const char*>(key)));
  return key;
}
void default_free(void*, void* value) { os_free(value); }

// Integer keys are 32-bit values carried in the pointer. Returns null for a
// key that cannot be stored.
const void* normal_key(const pl_dict* d, const void* key) {
  if (text_keys(d)) return key == kDeleted ? nullptr : key;
  const auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  if (v == 0xFFFFFFFFu) return nullptr;
  return reinterpret_cast<const void*>(uintptr_t{v});
}

uint32_t key_hash(const pl_dict* d, const void* key) {
  if (!text_keys(d)) {
    const auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    return hash_murmur2(&v, sizeof v);
  }
  uint32_t len = 0;
  const void* bytes = d->key_fn(key, &len);
  return hash_murmur2(bytes, len);
}

// The slot of `key`, or else the slot a new key takes (the first deleted one
// on the probe path, else the empty one that ends it); null when the table
// has neither.
pl_dict_slot* lookup(const pl_dict* d, const void* key, uint32_t hash) {
  const uint64_t mask = d->size - 1;
  const bool text = text_keys(d);
  uint64_t i = hash & mask;
  uint32_t perturb = hash;
  pl_dict_slot* free_slot = nullptr;
  // The perturbation is spent after 7 probes; from then on the sequence
  // i*5+1 visits every slot once per `size` steps.
  for (uint64_t n = 0; n < d->size + 8; ++n) {
    pl_dict_slot* s = &d->slots[i];
    if (!s->key) return free_slot ? free_slot : s;
    // A deleted slot is tested first: its mark is no key to compare.
    if (s->key == kDeleted) {
      if (!free_slot) free_slot = s;
    } else if (s->key == key || (text && s->hash == hash && d->cmp_fn(s->key, key) == 0)) {
      return s;
    }
    i = (i * 5 + perturb + 1) & mask;
    perturb >>= 5;
  }
  return free_slot;
}

// Resizes for the live keys and drops the deleted marks. 0, or -1 with the
// table as it was when memory runs out.
int rebuild(pl_dict* d) {
  const uint64_t limit = (d->size >= 64001 ? 2 : 4) * d->used;
  uint64_t n = d->size;
  while (n <= limit) n *= 2;
  // At the same size a rebuild still clears deleted slots; without it they
  // would use up the empty ones and lookups could no longer end.
  if (n == d->size && d->fill == d->used) return 0;
  auto* slots = static_cast<pl_dict_slot*>(os_calloc(n, sizeof(pl_dict_slot)));
  if (!slots) return -1;
  pl_dict_slot* old = d->slots;
  const uint64_t old_size = d->size;
  d->slots = slots;
  d->size = n;
  d->used = d->fill = 0;
  for (uint64_t k = 0; k < old_size; ++k) {
    if (!live(old[k])) continue;
    pl_dict_slot* s = lookup(d, old[k].key, old[k].hash);  // always an empty slot
    *s = old[k];
    ++d->used;
    ++d->fill;
  }
  os_free(old);
  return 0;
}

void release_value(const pl_dict* d, void* value) {
  if (!value) return;
  // Text copies are the map's own; handed values go back through the owner.
  if (d->flags & PL_MAP_VAL_TEXT)
    os_free(value);
  else if (d->flags & PL_MAP_VAL_OWN)
    d->free_fn(d->user, value);
}

}  // namespace

pl_dict* dict_new(const pl_map_cfg* cfg) {
  const pl_map_cfg none{};
  if (!cfg) cfg = &none;
  auto* d = static_cast<pl_dict*>(os_zalloc(sizeof(pl_dict)));
  if (!d) return nullptr;
  d->slots = static_cast<pl_dict_slot*>(os_calloc(kInitSize, sizeof(pl_dict_slot)));
  if (!d->slots) {
    os_free(d);
    return nullptr;
  }
  d->flags = cfg->flags;
  d->size = kInitSize;
  d->key_fn = cfg->key_fn ? cfg->key_fn : default_key;
  d->cmp_fn = cfg->cmp_fn ? cfg->cmp_fn : cmp_str;
  d->free_fn = cfg->free_fn ? cfg->free_fn : default_free;
  d->user = cfg->user;
  return d;
}

pl_dict* dict_new_flags(uint32_t flags) {
  pl_map_cfg cfg{};
  cfg.flags = flags;
  return dict_new(&cfg);
}

void dict_exit(pl_dict* d) {
  // clang-format off
  OS_ASSERT(d!=NULL);
  // clang-format on
  for (uint64_t i = 0; i < d->size; ++i) {
    pl_dict_slot& s = d->slots[i];
    if (!live(s)) continue;
    if (d->flags & PL_MAP_KEY_COPY) os_free(s.key);
    release_value(d, s.value);
  }
  os_free(d->slots);
  os_free(d);
}

int dict_set(pl_dict* d, const void* key, void* value) {
  if (!d || !(key = normal_key(d, key))) return -1;
  const uint32_t hash = key_hash(d, key);
  pl_dict_slot* s = lookup(d, key, hash);
  if (!s) {
    if (rebuild(d) < 0 || !(s = lookup(d, key, hash))) return -1;
  }
  // Everything that can fail comes before the slot changes.
  void* stored = value;
  if ((d->flags & PL_MAP_VAL_TEXT) && value && !(stored = os_strdup(static_cast<const char*>(value))))
    return -1;

  if (live(*s)) {
    void* old = s->value;
    s->value = stored;
    // The same pointer set again stays stored: nothing to release.
    if (old != stored) release_value(d, old);
    return 0;
  }

  void* k = const_cast<void*>(key);
  if ((d->flags & PL_MAP_KEY_COPY) && !(k = os_strdup(static_cast<const char*>(key)))) {
    if (stored != value) os_free(stored);
    return -1;
  }
  *s = {k, stored, hash};
  ++d->used;
  ++d->fill;
  // A failed rebuild is no failure of this insertion: the entry is stored
  // and the table still has free slots; the next insertion tries again.
  if (3 * d->fill >= 2 * d->size) rebuild(d);
  return 0;
}

int dict_del(pl_dict* d, const void* key) {
  if (!d || !(key = normal_key(d, key))) return -1;
  pl_dict_slot* s = lookup(d, key, key_hash(d, key));
  if (!s || !live(*s)) return -1;
  void* k = s->key;
  void* v = s->value;
  s->key = kDeleted;
  s->value = nullptr;
  --d->used;
  if (d->flags & PL_MAP_KEY_COPY) os_free(k);
  release_value(d, v);
  return 0;
}

void* dict_get_def(pl_dict* d, const void* key, void* def) {
  if (!d || !key || !(key = normal_key(d, key))) return def;
  const pl_dict_slot* s = lookup(d, key, key_hash(d, key));
  return s && live(*s) ? s->value : def;
}

int64_t dict_count(const pl_dict* d) { return d ? static_cast<int64_t>(d->used) : 0; }

int dict_next(const pl_dict* d, int64_t* pos, const void** key, void** value) {
  if (key) *key = nullptr;
  if (value) *value = nullptr;
  if (!d || !pos || !key || !value || *pos < 0) return -1;
  for (auto i = static_cast<uint64_t>(*pos); i < d->size; ++i) {
    if (!live(d->slots[i])) continue;
    *key = d->slots[i].key;
    *value = d->slots[i].value;
    *pos = static_cast<int64_t>(i + 1);
    return 0;
  }
  return -1;
}

void dict_walk(const pl_dict* d) {
  int64_t pos = 0;
  const void* key;
  void* value;
  while (dict_next(d, &pos, &key, &value) == 0) {
  }
}

int64_t dict_get_key_list(const pl_dict* d, dict_key_node** list) {
  // clang-format off
  OS_ASSERT(d!=NULL);
  // clang-format on
  if (!list) return -1;
  *list = nullptr;
  if (!text_keys(d)) return -1;  // integer keys have no text to copy
  dict_key_node* head = nullptr;
  dict_key_node** tail = &head;
  int64_t n = 0;
  for (uint64_t i = 0; i < d->size; ++i) {
    if (!live(d->slots[i])) continue;
    auto* node = static_cast<dict_key_node*>(os_zalloc(sizeof(dict_key_node)));
    char* copy = node ? os_strdup(static_cast<const char*>(d->slots[i].key)) : nullptr;
    if (!copy) {
      os_free(node);
      while (head) {
        dict_key_node* next = head->next;
        os_free(head->key);
        os_free(head);
        head = next;
      }
      return -1;
    }
    node->key = copy;
    *tail = node;
    tail = &node->next;
    ++n;
  }
  *list = head;
  return n;
}

int pl_log2(uint32_t x) { return x > 1 ? 31 - __builtin_clz(x) : 0; }
int pl_log2_64(uint64_t x) { return x > 1 ? 63 - __builtin_clzll(x) : 0; }

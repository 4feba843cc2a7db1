// String map.
#include "libpal/string/str_map.h"

#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/basic/sort.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

bool copy_key(const str_map* m) { return m->flags & STR_MAP_COPY_KEY; }
bool copy_val(const str_map* m) { return m->flags & STR_MAP_COPY_VAL; }

// With STR_MAP_COPY_KEY the entry begins with the key text itself; otherwise it begins with a
// pointer to the caller's key.
const char* entry_key(const str_map* m, const void* e) {
  if (copy_key(m)) return static_cast<const char*>(e);
  const char* k;
  memcpy(&k, e, sizeof k);
  return k;
}

// Where the value (text or pointer) lives inside an entry.
char* value_slot(const str_map* m, void* e) {
  if (copy_key(m)) return static_cast<char*>(e) + strlen(static_cast<char*>(e)) + 1;
  return static_cast<char*>(e) + sizeof(char*);
}

// With STR_MAP_COPY_VAL the value is text inside the entry, and its address is returned; otherwise
// the stored pointer is read out.
void* entry_value(const str_map* m, void* e) {
  char* slot = value_slot(m, e);
  if (copy_val(m)) return slot;
  void* v;
  memcpy(&v, slot, sizeof v);  // stored without alignment after a key text
  return v;
}

// Builds one allocation holding the key part and then the value part. With both copy flags, key
// "ab" and value "x" take the 5 bytes "ab\0x\0". A null value under STR_MAP_COPY_VAL is stored as
// empty text.
void* make_entry(const str_map* m, const char* key, const void* value) {
  const char* text = copy_val(m) ? (value ? static_cast<const char*>(value) : "") : nullptr;
  const size_t klen = copy_key(m) ? strlen(key) + 1 : sizeof(char*);
  const size_t vlen = text ? strlen(text) + 1 : sizeof(void*);
  auto* p = static_cast<char*>(os_malloc(klen + vlen));
  CHK_ASSERT(p, nullptr);
  if (copy_key(m))
    memcpy(p, key, klen);
  else
    memcpy(p, &key, sizeof key);
  if (text)
    memcpy(p + klen, text, vlen);
  else
    memcpy(p + klen, &value, sizeof value);
  return p;
}

void free_entry(const str_map* m, void* e) {
  if (!e) return;
  // With STR_MAP_OWN_VAL, whatever entry_value returns is freed along with the entry.
  if (m->flags & STR_MAP_OWN_VAL) os_free(entry_value(m, e));
  os_free(e);
}

// Key-first comparators for the binary searches.
int cmp_key_ptr(const void* key, const void* elem) {
  // Used when entries begin with the key text, so each array slot can be read as a char pointer to
  // the key.
  return strcmp(static_cast<const char*>(key), *static_cast<char* const*>(elem));
}

int cmp_key_rec(const void* key, const void* elem) {
  const char* k;
  // Used when entries begin with a key pointer: each slot points to an entry, and the entry's
  // first bytes are copied out as that pointer.
  memcpy(&k, *static_cast<void* const*>(elem), sizeof k);
  return strcmp(static_cast<const char*>(key), k);
}

}  // namespace

// Reads m->capacity before setting anything, so the caller must set it first; str_map_new zeroes
// it. A non-zero capacity preallocates that many null slots. When none of the low four flag bits
// is set, 8 is added.
int str_map_init(str_map* m, uint32_t flags) {
  if ((flags & 0xf) == 0) flags |= 8;
  m->flags = flags;
  m->len = 0;
  m->entries = nullptr;
  if (m->capacity) {
    m->entries = static_cast<void**>(os_calloc(m->capacity, sizeof(void*)));
    if (!m->entries) {
      m->capacity = 0;
      return -1;
    }
  }
  return 0;
}

str_map* str_map_new(uint32_t flags) {
  auto* m = static_cast<str_map*>(os_zalloc(sizeof(str_map)));
  if (m) str_map_init(m, flags);
  return m;
}

void str_map_free_row(str_map* m, uint32_t index) {
  // Frees one entry but keeps len, leaving a null slot. The linear lookup and the index getters
  // skip null slots.
  if (index >= m->len) return;
  free_entry(m, m->entries[index]);
  m->entries[index] = nullptr;
}

void str_map_clear(str_map* m) {
  if (!m) return;
  for (uint32_t i = 0; i < m->len; ++i) str_map_free_row(m, i);
  m->len = 0;
}

void str_map_release(str_map* m) {
  if (!m) return;
  str_map_clear(m);
  os_free(m->entries);
  m->entries = nullptr;
  m->capacity = 0;
}

void str_map_delete(str_map* m) {
  if (!m) return;
  str_map_release(m);
  os_free(m);
}

int str_map_add(str_map* m, const char* key, const void* value) {
  if (!key) return -1;
  // Capacity starts at 16 and grows fourfold below 64001 slots, then twofold (16, 64, 256 and so
  // on), and new slots are zeroed. Keys are not checked for duplicates, and the entry is appended
  // without sorting.
  if (m->len >= m->capacity) {
    const uint64_t cap = m->capacity == 0 ? 16 : uint64_t{m->capacity} * (m->capacity < 64001 ? 4 : 2);
    if (cap > UINT32_MAX) return -1;
    auto* entries = static_cast<void**>(os_realloc(m->entries, sizeof(void*) * cap));
    if (!entries) return -1;
    memset(entries + m->capacity, 0, sizeof(void*) * (cap - m->capacity));
    m->entries = entries;
    m->capacity = static_cast<uint32_t>(cap);
  }
  void* e = make_entry(m, key, value);
  if (!e) return -1;
  m->entries[m->len++] = e;
  return 0;
}

void str_map_sort(str_map* m) {
  // The flag is set even when nothing is reordered. If cmp_array_get_proc returns no comparator,
  // the order stays unchanged.
  m->flags |= STR_MAP_SORTED;
  if (m->len < 2) return;
  pl_cmp_fn cmp = cmp_array_get_proc(static_cast<int>(m->flags), nullptr, 0);
  if (cmp) pl_qsort(m->entries, m->len, sizeof(void*), cmp);
}

int str_map_find(const str_map* m, const char* key) {
  if (!m || !key) return -1;
  // A sorted map uses the binary search that matches its entry layout; otherwise a linear scan
  // returns the first equal key.
  if (m->flags & STR_MAP_SORTED) {
    if (copy_key(m)) return str_ptr_bsearch(reinterpret_cast<char* const*>(m->entries), m->len, key);
    return str_rec_bsearch(m->entries, m->len, key);
  }
  for (uint32_t i = 0; i < m->len; ++i)
    if (m->entries[i] && strcmp(entry_key(m, m->entries[i]), key) == 0) return static_cast<int>(i);
  return -1;
}

const char* str_map_get_key(const str_map* m, uint32_t index) {
  return index < m->len && m->entries[index] ? entry_key(m, m->entries[index]) : nullptr;
}

void* str_map_get_val_at(const str_map* m, uint32_t index) {
  return index < m->len && m->entries[index] ? entry_value(m, m->entries[index]) : nullptr;
}

void* str_map_get(const str_map* m, const char* key) {
  const int i = str_map_find(m, key);
  return i < 0 ? nullptr : str_map_get_val_at(m, static_cast<uint32_t>(i));
}

int str_map_del(str_map* m, const char* key) {
  const int i = str_map_find(m, key);
  if (i < 0) return -1;
  free_entry(m, m->entries[i]);
  // Shifts the later pointers down by one, keeping their order so a sorted map stays sorted. With
  // len 5 and i 1, three pointers move.
  memmove(m->entries + i, m->entries + i + 1, sizeof(void*) * (m->len - static_cast<uint32_t>(i) - 1));
  m->entries[--m->len] = nullptr;
  return 0;
}

int str_map_set(str_map* m, const char* key, const void* value) {
  const int i = str_map_find(m, key);
  // An absent key is appended, and a sorted map is re-sorted so the binary search keeps working.
  if (i < 0) {
    const int rc = str_map_add(m, key, value);
    if (rc == 0 && (m->flags & STR_MAP_SORTED)) str_map_sort(m);
    return rc;
  }
  void* e = m->entries[i];
  char* slot = value_slot(m, e);
  if (!copy_val(m)) {
    void* old = entry_value(m, e);
    // Setting the very pointer that is stored must not free it.
    if ((m->flags & STR_MAP_OWN_VAL) && old != value) os_free(old);
    memcpy(slot, &value, sizeof value);
    return 0;
  }
  const char* text = value ? static_cast<const char*>(value) : "";
  // A text no longer than the stored one is written over it in place. Replacing "abc" with "x"
  // keeps the same allocation.
  if (strlen(text) <= strlen(slot)) {
    memmove(slot, text, strlen(text) + 1);
    return 0;
  }
  // A longer text needs a new entry. It is built from the old entry's key before the old entry is
  // freed, because with STR_MAP_COPY_KEY that key text lives inside the old entry.
  void* nval = make_entry(m, entry_key(m, e), text);
  CHK_ASSERT(nval, -1);
  m->entries[i] = nval;
  os_free(e);
  return 0;
}

int str_ptr_bsearch(char* const* array, uint32_t count, const char* key) {
  // pl_bsearch's result is returned as the index, so the array must already be sorted by strcmp
  // order of its keys.
  return static_cast<int>(pl_bsearch(key, array, count, sizeof(char*), cmp_key_ptr));
}

int str_rec_bsearch(void* const* array, uint32_t count, const char* key) {
  return static_cast<int>(pl_bsearch(key, array, count, sizeof(void*), cmp_key_rec));
}

// String vector: life cycle, items and finds.
#include "libpal/string/str_vector.h"

#include <strings.h>

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_vector_inc.h"

namespace {

// The text an item stands for: records carry it in their first field.
const char* item_text(const str_vector* v, uint32_t i) {
  // For STR_VEC_REC each item points to a record whose first field is the char* text.
  if ((v->flags & STR_VEC_KIND) == STR_VEC_REC) return *reinterpret_cast<char* const*>(v->items[i]);
  return v->items[i];
}

int find_imp(const str_vector* v, const char* s, bool nocase) {
  if (!v || !s) return -1;
  for (uint32_t i = 0; i < v->len; ++i) {
    const char* t = item_text(v, i);
    // Items with null text are skipped; the index of the first match is returned.
    if (t && (nocase ? strcasecmp(t, s) : strcmp(t, s)) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Makes room for one more slot; 0 or -1 (the vector unchanged).
int grow(str_vector* v) {
  if (v->len < v->capacity) return 0;
  // Capacity starts at 16 and doubles on each growth.
  const uint32_t cap = v->capacity ? v->capacity * 2 : 16;
  auto* items = static_cast<char**>(os_realloc(v->items, sizeof(char*) * cap));
  if (!items) return -1;
  // New slots are zeroed, so a slot past len reads null, which str_vector_null_end relies on.
  memset(items + v->capacity, 0, sizeof(char*) * (cap - v->capacity));
  v->items = items;
  v->capacity = cap;
  return 0;
}

}  // namespace

void str_vec_drop_from(str_vector* v, uint32_t start) {
  // Only STR_VEC_OWN items were copied by the vector, so only they are freed; each dropped slot is
  // nulled.
  const bool owned = (v->flags & STR_VEC_KIND) == STR_VEC_OWN;
  for (uint32_t i = start; i < v->len; ++i) {
    if (owned) os_free(v->items[i]);
    v->items[i] = nullptr;
  }
  if (start < v->len) v->len = start;
}

void str_vector_init(str_vector* v, uint32_t flags) {
  memset(v, 0, sizeof *v);
  // With no kind given, items are kept as plain pointers (STR_VEC_PTR).
  if ((flags & STR_VEC_KIND) == 0) flags |= STR_VEC_PTR;
  v->flags = flags;
}

str_vector* str_vector_new(uint32_t flags) {
  auto* v = static_cast<str_vector*>(os_zalloc(sizeof(str_vector)));
  if (!v) return nullptr;
  str_vector_init(v, flags);
  // heap marks the struct itself as allocated here, so str_vector_free frees it, but not a vector
  // embedded elsewhere.
  v->heap = 1;
  return v;
}

void str_vector_clear(str_vector* v) {
  if (!v) return;
  str_vec_drop_from(v, 0);
  // Clearing keeps the slot array for reuse; str_vector_destroy frees it too.
  os_free(v->buf);
  v->buf = nullptr;
  v->buf_size = 0;
}

void str_vector_destroy(str_vector* v) {
  if (!v) return;
  str_vector_clear(v);
  os_free(v->items);
  v->items = nullptr;
  v->capacity = 0;
}

void str_vector_free(str_vector* v) {
  if (!v) return;
  str_vector_destroy(v);
  if (v->heap == 1) os_free(v);
}

int str_vector_push_back(str_vector* v, const char* str) {
  // clang-format off
  CHK_ASSERT(str!=NULL, -1);
  // clang-format on
  const bool rec = (v->flags & STR_VEC_KIND) == STR_VEC_REC;
  const char* text = rec ? *reinterpret_cast<char* const*>(str) : str;
  // With STR_VEC_NO_EMPTY an empty text is ignored and 0 returned; the same goes for a duplicate
  // under STR_VEC_UNIQUE, which is found by str_vector_find, so case follows STR_VEC_NOCASE.
  if ((v->flags & STR_VEC_NO_EMPTY) && text && !*text) return 0;
  // Room is made before the unique check, so a refused duplicate may still grow the array.
  if (grow(v) < 0) return -1;
  if ((v->flags & STR_VEC_UNIQUE) && text && str_vector_find(v, text) >= 0) return 0;
  char* item = const_cast<char*>(str);
  // STR_VEC_OWN stores its own copy; a failed copy leaves len unchanged.
  if ((v->flags & STR_VEC_KIND) == STR_VEC_OWN && !(item = os_strdup(str))) return -1;
  v->items[v->len++] = item;
  return 0;
}

int str_vector_null_end(str_vector* v) {
  if (grow(v) < 0) return -1;
  // The null goes into the slot after the last item and len stays unchanged, so the next push
  // overwrites it.
  v->items[v->len] = nullptr;
  return 0;
}

int str_vector_find(const str_vector* v, const char* s) {
  // A null v reaches find_imp, which returns -1.
  return find_imp(v, s, v && (v->flags & STR_VEC_NOCASE));
}

int str_vector_find_nocase(const str_vector* v, const char* s) { return find_imp(v, s, true); }

int str_vector_find_exact(const str_vector* v, const char* s) { return find_imp(v, s, false); }

int str_vector_remove(str_vector* v, const char* s) {
  if (!v || !s) return -1;
  const bool nocase = v->flags & STR_VEC_NOCASE;
  const bool owned = (v->flags & STR_VEC_KIND) == STR_VEC_OWN;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < v->len; ++i) {
    const char* t = item_text(v, i);
    if (t && (nocase ? strcasecmp(t, s) : strcmp(t, s)) == 0) {
      if (owned) os_free(v->items[i]);
      continue;
    }
    v->items[kept++] = v->items[i];
  }
  // Every match is removed and the rest keep their order; -1 means nothing matched, and the freed
  // tail slots are nulled.
  if (kept == v->len) return -1;
  for (uint32_t i = kept; i < v->len; ++i) v->items[i] = nullptr;
  v->len = kept;
  return 0;
}

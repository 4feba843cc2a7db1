// key=value lists, query strings and dotted versions.
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_wiped.h"

namespace {

// Capacity of the item buffer in each_kv and of the stack buffers that hold a value before it is
// processed further.
constexpr size_t kTokBuf = 8192;

// Walks the items of a key=value list. fn(key, value) sees trimmed texts
// (value null for an item without kv) and returns 1 to stop with 0, -1 to
// stop with -1, 0 to go on. Items longer than the work buffer end with -1.
template <typename F>
int each_kv(const char* list, const char* seps, char kv, F fn) {
  if (!list) return -1;
  // On the heap: query keys are read deep in nested device opens.
  str_wiped item_buf(kTokBuf);
  char* const item = item_buf.data();
  for (const char* p = list;;) {
    const char* end = str_ctok(p, seps, item, kTokBuf);
    if (!end) return -1;
    char* k = str_trim(item);
    if (*k) {
      // Splits at the first kv only, so "a=b=c" gives key "a" and value "b=c". The key is trimmed
      // again after the cut.
      char* v = strchr(k, kv);
      if (v) {
        *v++ = 0;
        str_trim(k);
        v = str_trim(v);
      }
      if (const int r = fn(k, v)) return r > 0 ? 0 : -1;
    }
    if (!*end) return -1;
    p = end + 1;
  }
}

int copy_out(char* out, size_t size, const char* text) { return str_safecopy(out, size, text) == 0 ? 1 : -1; }

}  // namespace

// An item without kv ends the search with -1, even when the key appears later. Otherwise the first
// item with an equal key wins, and an out that is too small also gives -1.
int str_get_sep_kv_val(const char* list, const char* seps, char kv, const char* key, char* out, size_t size) {
  return each_kv(list, seps, kv, [&](const char* k, const char* v) {
    if (!v) return -1;
    return strcmp(k, key) ? 0 : copy_out(out, size, v);
  });
}

// Items without kv are passed over here. The key of the first item whose trimmed value equals val
// is copied out.
int str_get_sep_kv_key(const char* list, const char* seps, char kv, const char* val, char* out, size_t size) {
  return each_kv(list, seps, kv, [&](const char* k, const char* v) {
    return !v || strcmp(v, val) ? 0 : copy_out(out, size, k);
  });
}

int str_get_kv_val(const char* list, const char* seps, const char* key, char* out, size_t size) {
  return str_get_sep_kv_val(list, seps, '=', key, out, size);
}

int str_get_line_kv_val(const char* text, const char* key, char* out, size_t size) {
  return str_get_sep_kv_val(text, "\r\n", '=', key, out, size);
}

int str_get_kv_val_unquote(const char* list, const char* seps, char kv, const char* key, char* out,
                           size_t size) {
  if (str_get_sep_kv_val(list, seps, kv, key, out, size) < 0) return -1;
  // Only a value that both starts and ends with one of the three pairs is stripped. "'x'" becomes
  // "x", while "'x" stays as it is.
  if (str_is_enclosed(out, '\'', '\'') || str_is_enclosed(out, '"', '"') || str_is_enclosed(out, '[', ']'))
    str_strip_ends(out);
  return 0;
}

int str_get_line_kv_val_unquote(const char* text, const char* key, char* out, size_t size) {
  return str_get_kv_val_unquote(text, "\n", '=', key, out, size);
}

// Copies what lies between the first '[' and the last ']' of the value, so "k=[a,[b]]" gives
// "a,[b]". A value like "x]y[" fails because its ']' comes before its '['.
int str_get_kv_bracket_val(const char* text, const char* key, char* out, size_t size) {
  char val[kTokBuf];
  if (str_get_sep_kv_val(text, "\n", '=', key, val, sizeof val) < 0) return -1;
  const char* open = strchr(val, '[');
  const char* close = strrchr(val, ']');
  if (!open || !close || close < open) return -1;
  const size_t n = static_cast<size_t>(close - open - 1);
  if (size < n + 1) return -1;
  memcpy(out, open + 1, n);
  out[n] = 0;
  return 0;
}

int str_get_query_val(const char* query, const char* key, char* out, size_t size) {
  char val[kTokBuf];
  if (str_get_sep_kv_val(query, "&", '=', key, val, sizeof val) < 0) return -1;
  return str_unescape_url_args(val, out, size) < 0 ? -1 : 0;
}

int str_add_query_kv(char* query, size_t size, const char* key, const char* value) {
  char* esc = str_escape_url_args_dup(value);
  if (!esc) return -1;
  // '&' is added only when the query already holds text, so the first pair has no leading
  // separator. Only the value is escaped.
  const int rc = strcat_printf(query, size, "%s%s=%s", *query ? "&" : "", key, esc);
  os_free(esc);
  return rc < 0 ? -1 : 0;
}

// Rebuilds the list in a zeroed buffer of the same size, dropping empty items. An item matches
// only as the key directly followed by '=', so key "a" matches neither "ab=1" nor "a =1", and
// every matching item is handled alike. "a=1&b=2" with STR_KV_SET_ALWAYS, key b and value 3 gives
// "a=1&b=3".
int str_set_kv(char* list, size_t size, const char* sep, int mode, const char* key, const char* value) {
  if (!list || !sep || !*sep || !key || !*key || !value) return -1;
  // A key or value that carries a separator would add items of its own.
  if (strpbrk(key, sep) || strchr(key, '=')) return -1;
  const bool query = strchr(sep, '&');
  if (!query && strpbrk(value, sep)) return -1;
  char* val = query ? str_escape_url_args_dup(value) : os_strdup(value);
  auto* work = static_cast<char*>(os_zalloc(size));
  str_vector items;
  str_vector_init(&items, STR_VEC_STR | STR_VEC_NO_EMPTY);
  int rc = val && work && size ? str_split(list, sep, &items) : -1;
  const size_t klen = strlen(key);
  bool matched = false;
  for (uint32_t i = 0; i < items.len && rc >= 0; ++i) {
    const char* item = items.items[i];
    if (!strncmp(item, key, klen) && item[klen] == '=') {
      matched = true;
      if (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_EXIST)
        rc = strcat_printf(work, size, "%s=%s%s", key, val, sep);
      else if (mode != STR_KV_DEL_EXIST)
        rc = strcat_printf(work, size, "%s%s", item, sep);
    } else {
      rc = strcat_printf(work, size, "%s%s", item, sep);
    }
  }
  // An unmatched key is appended only for STR_KV_SET_ALWAYS and STR_KV_SET_NOT_EXIST.
  if (rc >= 0 && !matched && (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_NOT_EXIST))
    rc = strcat_printf(work, size, "%s=%s%s", key, val, sep);
  if (rc >= 0) {
    // Only a complete result replaces the list.
    str_del_suffix(work, sep);
    memcpy(list, work, strlen(work) + 1);
  }
  str_vector_destroy(&items);
  os_free(work);
  os_free(val);
  return rc < 0 ? -1 : 0;
}

// Parts fill 16-bit fields from the top, so "1.2.3" gives 1<<48 | 2<<32 | 3<<16. Missing fields
// stay zero, so "1.2" equals "1.2.0".
uint64_t str_ver_to_u64(const char* text) {
  str_vector parts;
  str_vector_init(&parts, STR_VEC_STR);
  uint64_t v = 0;
  if (text && str_split(text, ".", &parts) == 0 && parts.len >= 1 && parts.len <= 4) {
    for (uint32_t i = 0; i < parts.len; ++i) {
      const int part = str_atoi(parts.items[i]);
      // A negative part would spill into every field above it.
      if (part < 0 || (i == 0 && part == 0)) {
        v = 0;
        break;
      }
      v |= static_cast<uint64_t>(part) << (48 - 16 * i);
    }
  }
  str_vector_destroy(&parts);
  return v;
}

// Invalid versions become 0, so they compare equal to each other and lower than any valid version.
int str_ver_cmp(const char* a, const char* b) {
  const uint64_t x = str_ver_to_u64(a), y = str_ver_to_u64(b);
  return x > y ? 1 : x < y ? -1 : 0;
}

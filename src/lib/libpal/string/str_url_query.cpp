// Query keys of URL texts: lookups, the query map, and edits in place.
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_wiped.h"

namespace {

// Characters that would change how the query is split or the URL parsed.
constexpr const char* kKeyForbidden = ";/\\\"'?:@# &=";

// A buffer that holds any value of text's query: a value is never longer
// than the text.
size_t value_room(const char* text) { return text ? strlen(text) + 1 : 1; }

// Looks the key up in the query (after the first '?', or the whole text);
// 1 with the unescaped value in out (value_room(text) bytes), else 0. An
// item without '=' (an HTTP URL's "?download") is passed over, not the end
// of the search: the keys after it, a proxy the command added among them,
// are still the name's. The texts are sized to the item: names are looked
// up at every level of nested device opens.
int find_query(const char* text, const char* key, str_wiped* out) {
  if (!text || !key) return 0;
  const char* mark = strchr(text, '?');
  for (const char* p = mark ? mark + 1 : text;; ++p) {
    const size_t n = strcspn(p, "&");
    if (n < URL_BUF_SIZE && memchr(p, '=', n)) {
      str_wiped item(n + 1), raw(n + 1);
      memcpy(item.data(), p, n);
      if (str_get_sep_kv_val(item.data(), "&", '=', key, raw.data(), raw.size()) == 0)
        return str_unescape_url_args(raw.data(), out->data(), out->size()) == 0;
    }
    p += n;
    if (!*p) return 0;
  }
}

// Writes the rebuilt URL back; -1 (URL unchanged) when it does not fit.
int store_url(char* url, const std::string& text) {
  if (text.size() >= URL_BUF_SIZE) return -1;
  memcpy(url, text.c_str(), text.size() + 1);
  return 0;
}

// Rebuilds the query of a URL that has one (q: position of its '?'). Every
// other item stays as typed, a repeated or an empty one too: an HTTP URL's
// query goes to its server.
int set_in_query(std::string& u, size_t q, const std::string& key, const std::string& item_new, int mode) {
  str_vector items;
  str_vector_init(&items, STR_VEC_STR);
  if (str_split(u.c_str() + q + 1, "&", &items) < 0) {
    str_vector_destroy(&items);
    return -1;
  }
  std::string out = u.substr(0, q);
  char sep = '?';
  bool matched = false;
  const std::string prefix = key + "=";
  for (uint32_t i = 0; i < items.len; ++i) {
    const char* item = items.items[i];
    const bool match = str_begins_with(item, prefix.c_str());
    matched |= match;
    if (match && mode == URL_DEL_EXIST) continue;
    out += sep;
    out += match && mode != URL_SET_NOT_EXIST ? item_new : std::string(item);
    sep = '&';
  }
  str_vector_destroy(&items);
  if (!matched && (mode == URL_SET_ALWAYS || mode == URL_SET_NOT_EXIST)) {
    out += sep;
    out += item_new;
  }
  u = std::move(out);
  return 0;
}

}  // namespace

int url_get_query(const char* text, const char* key, const char* def, char* out, size_t size) {
  str_wiped value(value_room(text));
  const char* src = find_query(text, key, &value) ? value.data() : def;
  // Values may be secrets: an overflow report names sizes only.
  return str_safecopy_secret(out, size, src ? src : "");
}

char* url_get_query_str(const char* text, const char* key, const char* def, char* out, size_t size) {
  url_get_query(text, key, def, out, size);
  return out;
}

char* url_get_query_dup(const char* text, const char* key, const char* def) {
  str_wiped value(URL_PART_SIZE);
  url_get_query(text, key, def, value.data(), value.size());
  return os_strdup(value.data());
}

namespace {
// The value when present and not empty (at most size - 1 characters).
bool query_number_text(const char* text, const char* key, char* out, size_t size) {
  return url_get_query(text, key, "", out, size) == 0 && *out;
}
}  // namespace

int url_get_query_int(const char* text, const char* key, int def) {
  char value[64];
  return query_number_text(text, key, value, sizeof value) ? str_atoi(value) : def;
}

int64_t url_get_query_i64(const char* text, const char* key, int64_t def) {
  char value[64];
  return query_number_text(text, key, value, sizeof value) ? str_atoll(value) : def;
}

int64_t url_get_query_size(const char* text, const char* key, int64_t def) {
  str_wiped value(URL_PART_SIZE);
  return query_number_text(text, key, value.data(), value.size())
             ? static_cast<int64_t>(str_parse_size(value.data()))
             : def;
}

int url_query_exist(const char* text, const char* key) {
  str_wiped value(value_room(text));
  return find_query(text, key, &value);
}

int url_query_exist_after_mark(const char* text, const char* key) {
  return text && strchr(text, '?') && url_query_exist(text, key);
}

str_map* url_get_query_map(const char* text) {
  const parsed_url p(text);
  if (p.rc < 0 || !*p.url.query) return nullptr;
  str_vector items;
  str_vector_init(&items, STR_VEC_STR | STR_VEC_UNIQUE);
  str_map* map =
      str_split(p.url.query, "&", &items) == 0 ? str_map_new(STR_MAP_COPY_KEY | STR_MAP_COPY_VAL) : nullptr;
  str_wiped key_buf(URL_PART_SIZE), raw_buf(URL_BUF_SIZE), value_buf(URL_PART_SIZE);
  char* const key = key_buf.data();
  char* const raw = raw_buf.data();
  char* const value = value_buf.data();
  for (uint32_t i = 0; map && i < items.len; ++i) {
    const char* item = items.items[i];
    if (str_get_key_and_val(item, "=", key, URL_PART_SIZE, raw, URL_BUF_SIZE) != 0) {
      // Show the key only: the value may be a secret. An item without '='
      // may hold a URL.
      const char* eq = strchr(item, '=');
      const std::string head(item, eq ? static_cast<size_t>(eq - item) : strlen(item));
      LOG_ERR("str_get_key_and_val [%s%s] failed\n", url_text_shown(head.c_str(), key, URL_PART_SIZE),
              eq ? "=_" : "");
      break;
    }
    if (str_unescape_url_args(raw, value, URL_PART_SIZE) != 0) continue;
    if (str_map_set(map, key, value) != 0) {
      str_map_delete(map);
      map = nullptr;
    }
  }
  str_vector_destroy(&items);
  return map;
}

int url_set_query(char* url, const char* key, const char* val, int escape, int mode) {
  CHK_ASSERT(url != nullptr, -1);
  // Reported under this function's name; the URL, the key and its value
  // are shown as every line shows device names.
  const char* func = __func__;
  auto fail = [&](const char* msg) {
    std::vector<char> shown_buf(URL_BUF_SIZE);
    const char* shown = url_name_hide(url, shown_buf.data());
    const int how = key ? url_query_key_hiding(key, url_name_rule()) : URL_KEY_HIDE_VALUE;
    const char* shown_key = !key ? "(null)" : how == URL_KEY_HIDE_ITEM ? "_" : key;
    const char* shown_val = !val ? "(null)" : how != URL_KEY_SHOW ? "_" : val;
    pal_log_printf(LOG2_ERR, LOG_TAG, __FILE__, __LINE__, func,
                   "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", shown, shown_key, shown_val,
                   escape, url_query_mode_str(mode), msg);
    return -1;
  };
  if (!key || !val) return fail("key or val cannot be null");
  if (!*key) return fail("key cannot be empty");
  if (strpbrk(key, kKeyForbidden)) {
    const std::string msg = std::string("key cannot contain [") + kKeyForbidden + "]";
    return fail(msg.c_str());
  }
  if (mode < URL_SET_ALWAYS || mode > URL_DEL_EXIST) return fail("unknown mode");
  str_wiped value_buf(URL_BUF_SIZE);
  char* const value = value_buf.data();
  if (escape) {
    str_escape_url_args(val, value, URL_BUF_SIZE);
  } else if (strchr(val, '&')) {
    return fail("escape_val cannot contain [&]");
  } else {
    str_safecopy_secret(value, URL_BUF_SIZE, val);
  }
  if (!*value && mode != URL_DEL_EXIST) return fail("val cannot be empty");

  std::string u(url);
  const std::string item_new = std::string(key) + "=" + value;
  const size_t q = u.find('?');
  if (q == std::string::npos || q + 1 == u.size()) {
    if (q != std::string::npos) u.pop_back();
    if (mode == URL_SET_ALWAYS || mode == URL_SET_NOT_EXIST) u += "?" + item_new;
  } else if (set_in_query(u, q, key, item_new, mode) < 0) {
    return fail("memory allocation failed");
  }
  return store_url(url, u) == 0 ? 0 : fail("url too long");
}

int url_set_query_mode(char* url, const char* key, const char* val, int mode) {
  return url_set_query(url, key, val, 1, mode);
}

int url_set_query_int_mode(char* url, const char* key, int val, int mode) {
  return url_set_query_mode(url, key, std::to_string(val).c_str(), mode);
}

int url_set_query_i64_mode(char* url, const char* key, int64_t val, int mode) {
  return url_set_query_mode(url, key, std::to_string(val).c_str(), mode);
}

int url_set_query_str(char* url, const char* key, const char* val) {
  return url_set_query(url, key, val, 1, URL_SET_ALWAYS);
}
int url_add_query_str(char* url, const char* key, const char* val) {
  return url_set_query_str(url, key, val);
}
int url_set_query_raw(char* url, const char* key, const char* val) {
  return url_set_query(url, key, val, 0, URL_SET_ALWAYS);
}
int url_set_query_int(char* url, const char* key, int val) {
  return url_set_query_int_mode(url, key, val, URL_SET_ALWAYS);
}
int url_add_query_int(char* url, const char* key, int val) { return url_set_query_int(url, key, val); }
int url_set_query_i64(char* url, const char* key, int64_t val) {
  return url_set_query_i64_mode(url, key, val, URL_SET_ALWAYS);
}
int url_add_query_i64(char* url, const char* key, int64_t val) { return url_set_query_i64(url, key, val); }

namespace {
int set_query_base64(char* url, const char* key, const char* text, int alphabet) {
  if (!text) return -1;
  std::vector<char> encoded(PL_BASE64_ENCODE_LEN(strlen(text) + 1));
  if (!*str_base64_encode_buf_imp(text, encoded.data(), encoded.size(), alphabet)) return -1;
  return url_set_query_str(url, key, encoded.data());
}

int set_query_kv(char* url, const char* kv, int escape) {
  std::vector<char> key(URL_BUF_SIZE), val(URL_BUF_SIZE);
  if (!kv || str_get_key_and_val(kv, "=", key.data(), key.size(), val.data(), val.size()) != 0) return -1;
  return url_set_query(url, key.data(), val.data(), escape, URL_SET_ALWAYS);
}
}  // namespace

int url_set_query_base64(char* url, const char* key, const char* text) {
  return set_query_base64(url, key, text, STR_BASE64_STD);
}
int url_set_query_base64_url(char* url, const char* key, const char* text) {
  return set_query_base64(url, key, text, STR_BASE64_URL);
}
int url_set_query_kv(char* url, const char* kv) { return set_query_kv(url, kv, 1); }
int url_set_query_kv_raw(char* url, const char* kv) { return set_query_kv(url, kv, 0); }

int url_del_query(char* url, const char* key) { return url_set_query(url, key, "", 1, URL_DEL_EXIST); }

int url_add_path(char* url, const char* piece) {
  std::string u(url);
  const size_t q = u.find('?');
  if (q == std::string::npos) {
    u += piece;
  } else {
    const std::string query = u.substr(q);
    u.resize(q);
    if (piece[0] != '/' && piece[0] != '\\') u += '/';
    u += piece;
    u += query;
  }
  return store_url(url, u);
}

int url_append_query(char* url, const char* kv) {
  std::string u(url);
  u += strchr(url, '?') ? '&' : '?';
  u += kv;
  return store_url(url, u);
}

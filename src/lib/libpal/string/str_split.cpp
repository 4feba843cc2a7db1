// Splitting texts into a string vector.
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_vector_inc.h"

namespace {

// Puts `text` (n bytes and a terminator) into the vector's private copy.
// The text may lie inside the old copy (an item of this very vector).
int set_copy(str_vector* v, const char* text, size_t n, bool reuse) {
  if (n + 1 > UINT32_MAX) return -1;
  if (reuse && v->buf && v->buf_size >= n + 1) {
    memmove(v->buf, text, n);
    v->buf[n] = 0;
    return 0;
  }
  auto* copy = static_cast<char*>(os_malloc(n + 1));
  if (!copy) return -1;
  memcpy(copy, text, n);
  copy[n] = 0;
  os_free(v->buf);
  v->buf = copy;
  v->buf_size = static_cast<uint32_t>(n + 1);
  return 0;
}

}  // namespace

int str_split_imp(char* text, const char* seps, int str_mode, int max, str_vector* v) {
  // Owned items from an earlier split must go before the slots are reused.
  str_vec_drop_from(v, 0);
  v->len = 0;
  int rc = 0;
  if (!text) {
  } else if (max == 1) {
    rc = str_vector_push_back(v, text);
  } else if (!str_mode || (seps && *seps)) {
    const char* set = seps ? seps : "";
    const size_t seplen = str_mode ? strlen(set) : 1;
    char* cur = text;
    for (int taken = 0; cur && rc == 0; ++taken) {
      if (max >= 2 && taken == max - 1) {
        rc = str_vector_push_back(v, cur);
        break;
      }
      char* tok = cur;
      char* end = str_mode ? strstr(cur, set) : strpbrk(cur, set);
      if (end) {
        *end = 0;
        cur = end + seplen;
      } else {
        cur = nullptr;
      }
      rc = str_vector_push_back(v, tok);
    }
  }
  if (str_vector_null_end(v) < 0) rc = -1;
  return rc;
}

int str_split_inplace(char* text, const char* seps, str_vector* v) {
  return str_split_imp(text, seps, 0, 0, v);
}

int str_split_n_inplace(char* text, const char* seps, int max, str_vector* v) {
  return str_split_imp(text, seps, 0, max, v);
}

int str_split_copy_imp(const char* text, const char* seps, int str_mode, int max, str_vector* v) {
  if (!text) return str_split_imp(nullptr, seps, str_mode, max, v);
  if (set_copy(v, text, strlen(text), true) < 0) return -1;
  return str_split_imp(v->buf, seps, str_mode, max, v);
}

int str_split(const char* text, const char* seps, str_vector* v) {
  return str_split_copy_imp(text, seps, 0, 0, v);
}

int str_split_n(const char* text, const char* seps, int max, str_vector* v) {
  return str_split_copy_imp(text, seps, 0, max, v);
}

int str_split_escape(const char* text, const char* seps, const char* quotes, str_vector* v) {
  if (!text) return -1;
  // The items held so far may point into the copy about to be replaced, so
  // every path starts from an empty vector.
  str_vec_drop_from(v, 0);
  if (set_copy(v, text, strlen(text), false) < 0) return -1;
  char* s = v->buf;
  if (!quotes || !*quotes || !strpbrk(s, quotes)) return str_split_inplace(s, seps, v);
  size_t nquotes = 0;
  for (const char* p = s; *p; ++p) nquotes += strchr(quotes, *p) != nullptr;
  if (nquotes % 2) {
    LOG_ERR("syntax error\n");
    return -1;
  }
  const char* set = seps ? seps : "";
  bool inside = false;
  char* tok = s;
  int rc = 0;
  for (char* p = s; *p && rc == 0; ++p) {
    if (strchr(quotes, *p)) {
      inside = !inside;
    } else if (!inside && strchr(set, *p)) {
      *p = 0;
      rc = str_vector_push_back(v, tok);
      tok = p + 1;
    }
  }
  if (rc == 0 && *tok) rc = str_vector_push_back(v, tok);
  if (str_vector_null_end(v) < 0) rc = -1;
  return rc;
}

int str_vector_from_zz(const char* list, int length, str_vector* v) {
  str_vec_drop_from(v, 0);
  v->len = 0;
  int rc = 0;
  size_t used = 0;
  const size_t limit = length < 0 ? SIZE_MAX : static_cast<size_t>(length);
  while (list && used < limit && rc == 0) {
    const char* item = list + used;
    const size_t n = strnlen(item, limit - used);
    if (n == 0 || n == limit - used) break;  // the end, or an item cut by the limit
    rc = str_vector_push_back(v, item);
    used += n + 1;
  }
  if (str_vector_null_end(v) < 0) rc = -1;
  return rc;
}

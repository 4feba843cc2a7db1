// Typed value lists, substrings, booleans, tokens and fields.
#include "libpal/string/str_kv.h"

#include <cstring>
#include <type_traits>

#include "libpal/comm/verr.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"

namespace {

// Size of the stack buffer that str_sep_list_find_trim copies each item into.
constexpr size_t kTokBuf = 8192;

// With with_sizes, the caller's declared output size must equal the width written: 8 for 64-bit
// types, sizeof(int) for int, and 4 otherwise. The value is then copied byte by byte into the
// untyped output.
template <typename T>
int store_num(void* p, T value, int with_sizes, int vlen) {
  (void)vlen;
  if (with_sizes) {
    if constexpr (sizeof(T) == sizeof(uint64_t)) {
      // clang-format off
      CHK_ASSERT(vlen==sizeof(uint64_t), -1);
      // clang-format on
    } else if constexpr (std::is_same_v<T, int>) {
      // clang-format off
      CHK_ASSERT(vlen==sizeof(int), -1);
      // clang-format on
    } else {
      // clang-format off
      CHK_ASSERT(vlen==sizeof(uint32_t), -1);
      // clang-format on
    }
  }
  memcpy(p, &value, sizeof value);
  return 0;
}

// Converts one field by its type word into *p; 0 or -1.
int store_field(const char* type, char* field, void* p, int with_sizes, int vlen, bool inplace) {
  // Type words are compared exactly, so "U64" or " u64" reaches the error branch.
  if (!strcmp(type, "u64")) return store_num<uint64_t>(p, str_ato64u(field), with_sizes, vlen);
  if (!strcmp(type, "x64")) return store_num<uint64_t>(p, str_ato64x(field), with_sizes, vlen);
  if (!strcmp(type, "u32")) return store_num<uint32_t>(p, str_ato32u(field), with_sizes, vlen);
  if (!strcmp(type, "x32")) return store_num<uint32_t>(p, str_ato32x(field), with_sizes, vlen);
  if (!strcmp(type, "int")) return store_num<int>(p, str_atoi(field), with_sizes, vlen);
  // Text types store a char pointer into *p. In place it points into the split field; otherwise it
  // points to a new copy that the caller frees.
  char* s = nullptr;
  if (!strcmp(type, "str")) {
    s = inplace ? field : os_strdup(field);
    if (!s) return -1;
  } else if (!strcmp(type, "estr")) {
    s = inplace ? str_unescape_cstr_inplace(field, nullptr) : str_unescape_cstr_dup(field, nullptr);
  } else {
    LOG_ERR("invalid param [%s]\n", type);
    os_set_verr(VERR_INVALID_PARAMETER);
    return -1;
  }
  memcpy(p, &s, sizeof s);
  return 0;
}

}  // namespace

// Fields and type words pair up by position, and only the shorter list's count is processed. Three
// fields with types "int|str" fill two outputs and ignore the third field. Each step takes a
// pointer, plus an int with with_sizes, from ap, so the arguments must follow the types in order.
int str_scanf_sep_val_imp(char* text, const char* seps, int inplace, int with_sizes, const char* types,
                          va_list ap) {
  str_vector fields, tlist;
  str_vector_init(&fields, STR_VEC_STR);
  str_vector_init(&tlist, STR_VEC_STR);
  int rc = inplace ? str_split_inplace(text, seps, &fields) : str_split(text, seps, &fields);
  if (rc == 0) rc = str_split(types, "|", &tlist);
  const uint32_t n = fields.len < tlist.len ? fields.len : tlist.len;
  // The loop stops at the first failure, and outputs already filled keep their values.
  for (uint32_t i = 0; i < n && rc == 0; ++i) {
    void* p = va_arg(ap, void*);
    const int vlen = with_sizes ? va_arg(ap, int) : 0;
    if (!p) {
      os_set_verr(VERR_INVALID_PARAMETER);
      rc = -1;
    } else {
      rc = store_field(tlist.items[i], fields.items[i], p, with_sizes, vlen, inplace);
    }
  }
  str_vector_destroy(&fields);
  str_vector_destroy(&tlist);
  return rc < 0 ? -1 : static_cast<int>(n);
}

int str_scanf_sep_val(const char* text, const char* seps, int with_sizes, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  // The copying form splits its own copy: the text is not written.
  const int rc = str_scanf_sep_val_imp(const_cast<char*>(text), seps, 0, with_sizes, types, ap);
  va_end(ap);
  return rc;
}

int str_scanf_sep_val_inplace(char* text, const char* seps, int with_sizes, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int rc = str_scanf_sep_val_imp(text, seps, 1, with_sizes, types, ap);
  va_end(ap);
  return rc;
}

// out is emptied first, so size must be at least 1. Each value is appended followed by sep, and
// the last sep is removed afterwards. Types "int|str" with sep "," and arguments 5 and "a" give
// "5,a" and return 2.
int str_sprintf_sep_val_imp(char* out, size_t size, const char* sep, const char* types, va_list ap) {
  out[0] = 0;
  str_vector tlist;
  str_vector_init(&tlist, STR_VEC_STR);
  int rc = str_split(types, "|", &tlist), count = 0;
  for (uint32_t i = 0; i < tlist.len && rc >= 0; ++i, ++count) {
    const char* t = tlist.items[i];
    if (!strcmp(t, "u64")) {
      rc = strcat_printf(out, size, "%llu%s", static_cast<unsigned long long>(va_arg(ap, uint64_t)), sep);
    } else if (!strcmp(t, "x64")) {
      rc = strcat_printf(out, size, "%llx%s", static_cast<unsigned long long>(va_arg(ap, uint64_t)), sep);
    } else if (!strcmp(t, "u32")) {
      rc = strcat_printf(out, size, "%u%s", va_arg(ap, uint32_t), sep);
    } else if (!strcmp(t, "x32")) {
      rc = strcat_printf(out, size, "%x%s", va_arg(ap, uint32_t), sep);
    } else if (!strcmp(t, "int")) {
      rc = strcat_printf(out, size, "%d%s", va_arg(ap, int), sep);
    } else if (!strcmp(t, "str")) {
      rc = strcat_printf(out, size, "%s%s", va_arg(ap, const char*), sep);
    } else {
      LOG_ERR("invalid param [%s]\n", t);
      os_set_verr(VERR_INVALID_PARAMETER);
      rc = -1;
    }
  }
  str_vector_destroy(&tlist);
  str_del_suffix(out, sep);
  return rc < 0 ? -1 : count;
}

int str_sprintf_sep_val(char* out, size_t size, const char* sep, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int rc = str_sprintf_sep_val_imp(out, size, sep, types, ap);
  va_end(ap);
  return rc;
}

// The copied count is the smallest of three: the characters after offset, length, and size - 1.
// "hello" with offset 1, length 3 and size 3 gives "el". When nothing is copied, the text's start
// is used, so no pointer past the text is formed.
char* str_substr_buf(const char* srcstr, size_t offset, size_t length, char* out, size_t size) {
  OS_ASSERT(length > 0);
  OS_ASSERT(srcstr != NULL);
  const size_t len = strlen(srcstr);
  size_t n = offset < len ? len - offset : 0;
  if (n > length) n = length;
  if (n > size - 1) n = size - 1;
  memcpy(out, srcstr + (n ? offset : 0), n);
  out[n] = 0;
  return out;
}

// A null text also gives null. The copy holds at most length characters, fewer near the end.
char* str_substr(const char* text, size_t offset, size_t length) {
  if (!text || offset >= strlen(text)) return nullptr;
  return os_strndup(text + offset, length);
}

// Copies at most blen - 1 characters, then cuts at the last c in that copy. "a/b/c" with '/' gives
// "a/b", but with blen 4 the copy "a/b" becomes "a". Without any c the copy is returned whole.
char* str_get_sep_max_substr_buf(const char* text, char c, char* out, size_t blen) {
  // clang-format off
  OS_ASSERT(blen>=2);
  // clang-format on
  const size_t n = strnlen(text, blen - 1);
  memcpy(out, text, n);
  out[n] = 0;
  if (char* p = strrchr(out, c)) *p = 0;
  return out;
}

// A text that str_safecopy cannot fit into the 16-byte buffer gives -1. The copy passes through
// str_tolower before being matched against the lower-case lists. A zero result from
// str_sep_list_find counts as found.
int str_to_bool(const char* text) {
  char word[16];
  if (!text || str_safecopy(word, sizeof word, text) != 0) return -1;
  str_tolower(word);
  if (!str_sep_list_find(word, "true,t,yes,y,on,up,running,enabled,available", ',')) return 1;
  if (!str_sep_list_find(word, "false,f,no,n,off,down,unused,disabled,unavailable", ',')) return 0;
  return -1;
}

// str_ctok copies the next item and returns where it stopped. A NUL there means the last item was
// read; otherwise scanning resumes one past the separator. Items that are empty after trimming
// never match.
int str_sep_list_find_trim(const char* list, const char* seps, const char* word) {
  if (!list || !word) return -1;
  char item[kTokBuf];
  for (const char* p = list;;) {
    const char* end = str_ctok(p, seps, item, sizeof item);
    if (!end) return -1;
    str_trim(item);
    if (*item && !strcmp(item, word)) return 0;
    if (!*end) return -1;
    p = end + 1;
  }
}

// strtok_r skips leading separators and merges runs of them, so "a,,b" with n 1 gives "b". n 0
// gives the first token.
char* str_tok_nth(char* text, const char* seps, int n) {
  char* save = nullptr;
  char* tok = strtok_r(text, seps, &save);
  for (int i = 0; tok && i < n; ++i) tok = strtok_r(nullptr, seps, &save);
  return tok;
}

// Tokenizes a private copy so the source is left unchanged. The token is copied again before that
// copy is freed.
char* str_tok_nth_dup(const char* text, const char* seps, int n) {
  char* copy = os_strdup(text);
  if (!copy) return nullptr;
  const char* tok = str_tok_nth(copy, seps, n);
  char* out = tok ? os_strdup(tok) : nullptr;
  os_free(copy);
  return out;
}

// Every separator ends a field, so "a,,b" with n 1 gives an empty field. Null means the text has
// fewer than n + 1 fields or the field does not fit in size.
char* str_get_field_buf(const char* text, const char* seps, int n, char* out, size_t size) {
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    p += strcspn(p, seps);
    if (!*p) return nullptr;
    ++p;
  }
  const size_t len = strcspn(p, seps);
  if (len + 1 > size) return nullptr;
  memcpy(out, p, len);
  out[len] = 0;
  return out;
}

int str_get_key_and_val(const char* text, const char* seps, char* key, size_t ksize, char* val,
                        size_t vsize) {
  // Each field is read on its own: a third field is ignored, and a text without a separator fails
  // for lack of field 1.
  if (!str_get_field_buf(text, seps, 0, key, ksize) || !str_get_field_buf(text, seps, 1, val, vsize))
    return -1;
  return 0;
}

namespace {

// Calls fn(line) for each '\n'-ended line (a new copy each) until it
// returns a non-null result.
template <typename F>
char* each_line(const char* text, F fn) {
  for (const char* p = text; p && *p;) {
    const size_t n = strcspn(p, "\n");
    // A failed allocation ends the walk with null, just as when nothing matches.
    char* line = os_strndup(p, n);
    if (!line) return nullptr;
    char* r = fn(line);
    os_free(line);
    if (r) return r;
    // Steps over '\n' only when one ended the line, so a last line without one is still visited.
    p += n + (p[n] ? 1 : 0);
  }
  return nullptr;
}

// Gives a new trimmed copy, or null when the line has fewer than n + 1 tokens.
char* trimmed_tok(const char* line, const char* seps, int n) {
  char* t = str_tok_nth_dup(line, seps, n);
  return t ? str_trim(t) : nullptr;
}

}  // namespace

// Column a is compared untrimmed and exactly against key. The result is column b of the first
// matching line that has it, trimmed, and the caller frees it.
char* str_lines_get_col_by_key(const char* text, const char* seps, const char* key, int a, int b) {
  return each_line(text, [&](const char* line) -> char* {
    char* k = str_tok_nth_dup(line, seps, a);
    const bool match = k && !strcmp(k, key);
    os_free(k);
    return match ? trimmed_tok(line, seps, b) : nullptr;
  });
}

// Takes the first line that contains marker anywhere and also has token a. Marked lines without
// that token are passed over.
char* str_lines_get_col(const char* text, const char* marker, const char* seps, int a) {
  return each_line(text, [&](const char* line) -> char* {
    return strstr(line, marker) ? trimmed_tok(line, seps, a) : nullptr;
  });
}

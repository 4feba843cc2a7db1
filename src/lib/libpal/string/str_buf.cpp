// Growable text buffer.
#include "libpal/string/str_buf.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_replace.h"

namespace {

constexpr uint32_t kInitialCap = 4096;

// Frees a block that may hold secrets.
void free_wiped(void* block, size_t n) {
  // explicit_bzero is used so the wipe is not removed as a dead store.
  if (!block) return;
  explicit_bzero(block, n);
  os_free(block);
}

// Takes `text` (len bytes, allocated len + 1) as the new content.
void adopt(str_buf* b, char* text, size_t len) {
  // When the new text fits with its terminator, it is copied into the current block. The old text
  // beyond it is zeroed so that everything past the text stays zero, and the new copy is wiped and
  // freed.
  if (len < b->cap) {
    memcpy(b->data, text, len);
    if (b->len > len) memset(b->data + len, 0, b->len - len);
    b->data[len] = 0;
    free_wiped(text, len + 1);
  } else {
    free_wiped(b->data, b->cap);
    b->data = text;
    // Otherwise the new block is taken over whole, exactly full at len+1 bytes.
    b->cap = static_cast<uint32_t>(len + 1);
  }
  b->len = static_cast<uint32_t>(len);
}

}  // namespace

str_buf* str_buf_new() {
  auto* b = static_cast<str_buf*>(os_zalloc(sizeof(str_buf)));
  if (!b) return nullptr;
  b->data = static_cast<char*>(os_zalloc(kInitialCap));
  if (!b->data) {
    os_free(b);
    return nullptr;
  }
  b->cap = kInitialCap;
  return b;
}

void str_buf_free(str_buf* b) {
  if (!b) return;
  os_free(b->data);
  os_free(b);
}

void str_buf_free_wipe(str_buf* b) {
  if (!b) return;
  free_wiped(b->data, b->cap);
  os_free(b);
}

char* str_buf_detach(str_buf* b) {
  if (!b) return nullptr;
  char* text = b->data;
  // An empty text is freed here and returned as null, so a caller gets either text to os_free or
  // nothing.
  if (b->len == 0) {
    os_free(text);
    text = nullptr;
  }
  os_free(b);
  return text;
}

char* str_buf_detach_dup(str_buf* b) {
  if (b && b->len == 0) {
    str_buf_free(b);
    return os_strdup("");
  }
  return str_buf_detach(b);
}

void str_buf_clear(str_buf* b) {
  // The whole old text goes, so that what lies beyond the text stays zero.
  memset(b->data, 0, b->len > 2 ? b->len : 2);
  b->len = 0;
}

char* str_buf_get(const str_buf* b) { return b && b->len ? b->data : nullptr; }

int str_buf_add(str_buf* b, const void* bytes, size_t n) {
  if (n == 0) return 0;
  // The requirement is computed in 64 bits, including the terminator, so len+n cannot wrap.
  const uint64_t need = uint64_t{b->len} + n + 1;
  uint64_t cap = b->cap;
  if (cap < need) {
    while (cap <= need) cap *= cap < 65536 ? 4 : 2;
    if (cap > UINT32_MAX) return -1;
    // A fresh block rather than realloc: the old one is wiped before it goes.
    auto* data = static_cast<char*>(os_malloc(cap));
    if (!data) return -1;
    // The whole old block is copied, including its zeroed tail, and the new part is zeroed, so
    // everything beyond the text stays zero.
    memcpy(data, b->data, b->cap);
    memset(data + b->cap, 0, cap - b->cap);
    free_wiped(b->data, b->cap);
    b->data = data;
    b->cap = static_cast<uint32_t>(cap);
  }
  memcpy(b->data + b->len, bytes, n);
  b->len += static_cast<uint32_t>(n);
  b->data[b->len] = 0;
  return 0;
}

int str_buf_add_str(str_buf* b, const char* text) { return text ? str_buf_add(b, text, strlen(text)) : 0; }

int str_buf_add_chr(str_buf* b, char c) { return str_buf_add(b, &c, 1); }

int str_buf_add_chr_not_exist_tail(str_buf* b, char c) {
  // An empty buffer always takes the character.
  if (b->len && b->data[b->len - 1] == c) return 0;
  return str_buf_add_chr(b, c);
}

int str_buf_vprintf(str_buf* b, const char* fmt, va_list ap) {
  char* text = nullptr;
  const int n = os_vasprintf(&text, fmt, ap);
  int rc = n;
  // A formatter result of 0 or less appends nothing, and that result is returned as is.
  if (n > 0 && str_buf_add(b, text, static_cast<size_t>(n)) < 0) rc = -1;
  // The formatted text is wiped before it is freed, since it may hold secrets.
  if (text) free_wiped(text, n > 0 ? static_cast<size_t>(n) : 0);
  return rc;
}

int str_buf_printf(str_buf* b, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int rc = str_buf_vprintf(b, fmt, ap);
  va_end(ap);
  return rc;
}

int str_buf_replace(str_buf* b, const char* from, const char* to) {
  // If the replacement copy fails, the buffer is left unchanged.
  char* text = str_replace_dup(b->data, from, to);
  if (!text) return -1;
  adopt(b, text, strlen(text));
  return 0;
}

void str_buf_del_last_chr(str_buf* b) { str_buf_del_tail(b, 1); }

void str_buf_del_tail(str_buf* b, size_t n) {
  // n is clamped to the length, and the removed characters are zeroed so the tail stays zero.
  if (n > b->len) n = b->len;
  b->len -= static_cast<uint32_t>(n);
  memset(b->data + b->len, 0, n);
}

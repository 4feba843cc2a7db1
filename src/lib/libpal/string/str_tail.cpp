// Line tail.
#include "libpal/string/str_tail.h"

#include <cstring>

void str_tail_init(str_tail* t, char* storage, uint32_t size) {
  t->data = storage;
  t->size = size;
  t->len = 0;
  if (size) storage[0] = 0;
}

void str_tail_add(str_tail* t, const char* text) {
  const size_t n = strlen(text);
  if (t->len + n + 1 > t->size) {
    // Drop whole lines from the front until at least n bytes are free.
    const char* cut = t->data;
    const char* end = t->data + t->len;
    while (static_cast<size_t>(cut - t->data) < n) {
      const char* nl = static_cast<const char*>(memchr(cut, '\n', static_cast<size_t>(end - cut)));
      if (!nl) return;
      cut = nl + 1;
    }
    const size_t rest = static_cast<size_t>(end - cut);
    memmove(t->data, cut, rest);
    t->len = static_cast<uint32_t>(rest);
    if (t->len + n + 1 > t->size) return;  // unreachable once the text fitted
  }
  memcpy(t->data + t->len, text, n + 1);
  t->len += static_cast<uint32_t>(n);
}

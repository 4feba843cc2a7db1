// Tests, searches and small copies.
#include "libpal/string/str_tool.h"

#include <cstring>

#include "libpal/os/os_assert.h"

int str_ends_with(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  const size_t n = strlen(text), m = strlen(suffix);
  return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

char* str_get_head(const char* info, char* buf, size_t blen) {
  // clang-format off
  OS_ASSERT(info!=NULL);
  OS_ASSERT(buf!=NULL);
  OS_ASSERT(blen>0);
  // clang-format on
  size_t j = 0;
  for (size_t i = 0; info[i] && j + 1 < blen; ++i)
    if (info[i] != '\r' && info[i] != '\n') buf[j++] = info[i];
  buf[j] = 0;
  return buf;
}

// Double-NUL lists.
#include "libpal/string/str_zz.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

int str_split_zz(const char* list, const char** items, int max, int* total) {
  // clang-format off
  OS_ASSERT(list!=NULL);
  // clang-format on
  int count = 0;
  const char* p = list;
  // Each step skips an item and its NUL, and the loop ends on the empty item; "a\0bc\0\0" stops at
  // offset 5 and gives total 6.
  for (; *p; p += strlen(p) + 1) {
    // Without items, max is never checked.
    if (!items) continue;
    if (count >= max) {
      LOG_ERR("[%s] error: more '0' sep, max_sep=%d\n", list, max);
      pl_dump_stack();
      return -1;
    }
    items[count++] = p;
  }
  if (total) *total = static_cast<int>(p - list) + 1;
  return count;
}

int str_zz_len(const char* list, int max) {
  if (!list) return -1;
  // A max of 0 or less means 65536 bytes; the whole pair must lie inside the limit.
  const long limit = max > 0 ? max : 65536;
  for (long i = 0; i + 1 < limit; ++i)
    if (list[i] == 0 && list[i + 1] == 0) return static_cast<int>(i);
  return -1;
}

char* str_zz_dup(const char* list, int max) {
  int total = 0;
  if (!list || str_split_zz(list, nullptr, max, &total) < 0) return nullptr;
  // One spare NUL: even an empty list ("\0") comes back as a pair.
  auto* copy = static_cast<char*>(os_zalloc(static_cast<size_t>(total) + 1));
  if (copy) memcpy(copy, list, static_cast<size_t>(total));
  return copy;
}

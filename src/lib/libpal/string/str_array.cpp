// String array.
#include "libpal/string/str_array.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// The low four bits are the array's kind, and kind 1 means the array owns copies of its strings:
// push duplicates each string and truncate frees it.
bool owned(const str_array* a) { return (a->flags & 0xf) == 1; }

}  // namespace

str_array* str_array_new(uint32_t capacity, uint32_t flags) {
  // One slot more than the capacity is allocated for the trailing null. That is why capacity must
  // stay below UINT32_MAX, and calloc leaves every unused slot null.
  CHK_ASSERT(capacity >= 1 && capacity < UINT32_MAX, nullptr);
  auto* a = static_cast<str_array*>(os_zalloc(sizeof(str_array)));
  if (!a) return nullptr;
  a->items = static_cast<char**>(os_calloc(capacity + 1, sizeof(char*)));
  if (!a->items) {
    os_free(a);
    return nullptr;
  }
  a->capacity = capacity;
  // A kind of 0 becomes 4 and the upper bits are kept. For example, flags 0x10 becomes 0x14, while
  // flags 1 stays 1.
  a->flags = (flags & 0xf) ? flags : flags | 4;
  return a;
}

int str_array_push(str_array* a, const char* str) {
  // clang-format off
  CHK_ASSERT(str!=NULL, -1);
  // clang-format on
  if (a->len >= a->capacity) {
    // Growth is fourfold while len is below 64001, then twofold. For example, a full array of 16
    // grows to 64. The +1 below is the null slot.
    const uint64_t cap = static_cast<uint64_t>(a->capacity) * (a->len < 64001 ? 4 : 2);
    if (cap + 1 > UINT32_MAX) return -1;
    auto* items = static_cast<char**>(os_realloc(a->items, sizeof(char*) * (cap + 1)));
    if (!items) return -1;
    // Slots capacity+1 through cap are zeroed. The old slot at index capacity was already null, so
    // every slot past len stays null.
    memset(items + a->capacity + 1, 0, sizeof(char*) * (cap - a->capacity));
    a->items = items;
    a->capacity = static_cast<uint32_t>(cap);
  }
  char* item = const_cast<char*>(str);
  // If the copy fails, len is not advanced, so the array is left as it was.
  if (owned(a) && !(item = os_strdup(str))) return -1;
  a->items[a->len++] = item;
  return 0;
}

void str_array_truncate(str_array* a, uint32_t start) {
  if (!a || start >= a->len) return;
  for (uint32_t i = start; i < a->len; ++i) {
    if (owned(a)) os_free(a->items[i]);
    a->items[i] = nullptr;
  }
  a->len = start;
}

void str_array_free(str_array* a) {
  if (!a) return;
  str_array_truncate(a, 0);
  os_free(a->items);
  os_free(a);
}

str_array* str_array_split(const char* text, const char* seps) {
  // Kind 1, so the tokens are the array's own copies. A null text gives an empty array.
  str_array* a = str_array_new(16, 1);
  if (!a || !text) return a;
  char* copy = os_strdup(text);
  if (!copy) {
    str_array_free(a);
    return nullptr;
  }
  char* cur = copy;
  while (cur) {
    // strsep yields the empty tokens between adjacent separators too, so "a,,b" split at "," gives
    // "a", "", "b". A null seps keeps the whole text as one token. cur becomes null after the last
    // token.
    if (str_array_push(a, strsep(&cur, seps ? seps : "")) < 0) {
      str_array_free(a);
      a = nullptr;
      break;
    }
  }
  os_free(copy);
  return a;
}

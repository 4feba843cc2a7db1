/*
 * Helpers for a fixed-size Unix-socket address. Setting a path keeps at most 107 bytes and
 * zero-fills the rest of the 108-byte buffer, so the path stays terminated. Comparing and printing
 * are bounded by the buffer's size rather than by a terminator.
 */
#include "libpal/os/os_unixaddr.h"

#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

void os_unixaddr_clear(os_unixaddr* unixaddr) {
  CHK_ASSERT(unixaddr);
  memset(unixaddr->path, 0, sizeof(unixaddr->path));
}

int os_unixaddr_is_abstract(const os_unixaddr* unixaddr) {
  CHK_ASSERT(unixaddr, 0);
  return unixaddr->abstract ? 1 : 0;
}

int os_unixaddr_is_equal(const os_unixaddr* unixaddr, const os_unixaddr* other) {
  CHK_ASSERT(unixaddr && other, 0);
  return strncmp(unixaddr->path, other->path, sizeof(unixaddr->path)) == 0 ? 1 : 0;
}

char* os_unixaddr_cstr(const os_unixaddr* unixaddr, char* data, size_t maxn) {
  CHK_ASSERT(unixaddr && data && maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
  str_sprintf_s(data, maxn, "%.*s", static_cast<int>(sizeof(unixaddr->path) - 1), unixaddr->path);
  return data;
}

int os_unixaddr_cstr_set(os_unixaddr* unixaddr, const char* cstr, int abstract) {
  CHK_ASSERT(unixaddr, 0);
  CHK_ASSERT(cstr, 0);
  unixaddr->abstract = abstract ? 1 : 0;
  const size_t len = strlen(cstr);
  // A 120-character text keeps 107 bytes and returns 0; a 107-character text fits whole and
  // returns 1.
  const size_t keep = len < sizeof(unixaddr->path) ? len : sizeof(unixaddr->path) - 1;
  // Zeroing the whole buffer first leaves no bytes of an earlier, longer path behind the new one.
  memset(unixaddr->path, 0, sizeof(unixaddr->path));
  memcpy(unixaddr->path, cstr, keep);
  return keep == len ? 1 : 0;
}

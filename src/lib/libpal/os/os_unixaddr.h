// Unix-socket address value: a path (or an abstract name) of at most 107
// characters plus its terminator, and the abstract flag.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t OS_UNIXADDR_CSTR_MAXN = 108;

struct os_unixaddr {
  uint8_t abstract;  // 1: a name in the abstract namespace, not a file
  char path[108];
};

// Clears the path; the abstract flag stays.
void os_unixaddr_clear(os_unixaddr* unixaddr);
int os_unixaddr_is_abstract(const os_unixaddr* unixaddr);
// 1 when the paths are equal (the flags are not compared).
int os_unixaddr_is_equal(const os_unixaddr* unixaddr, const os_unixaddr* other);
// The path into data (maxn at least OS_UNIXADDR_CSTR_MAXN); null on bad
// arguments.
char* os_unixaddr_cstr(const os_unixaddr* unixaddr, char* data, size_t maxn);
// Sets path and flag. 1 when the text fits; a longer text is cut to 107
// characters and 0 returned.
int os_unixaddr_cstr_set(os_unixaddr* unixaddr, const char* cstr, int abstract);

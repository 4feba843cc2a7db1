// Wiping of buffers that held secrets, which the compiler may not drop as
// dead stores. Internal to libpwd.
#pragma once

#include <strings.h>

#include <cstddef>

inline void pwd_wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

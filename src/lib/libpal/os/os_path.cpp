#include "libpal/os/os_path.h"

#include <algorithm>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

char* os_path_to_posix(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  char buf[8192];
  str_safecopy_trunc(buf, sizeof(buf), path);
  std::replace(buf, buf + strlen(buf), '/', '\\');
  const char* p = buf;
  if (strncmp(p, "file:\\\\", 7) == 0) {
    p += 7;
    if (strncmp(p, "\\?\\", 3) == 0) p += 3;
  }
  str_safecopy_trunc(out, size, p);
  std::replace(out, out + strlen(out), '\\', '/');
  return out;
}

char* os_path_copy(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  str_safecopy_trunc(out, size, path);
  return out;
}

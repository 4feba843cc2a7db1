/*
 * Turns URL-style and Windows-style paths into POSIX ones, copies paths into caller buffers, and
 * checks a path against the system's name limits before anything is made from it. Every function
 * writes only into the buffer it is given and reports a result that does not fit as ENAMETOOLONG
 * rather than cutting it.
 */
#include "libpal/os/os_path.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {
bool is_sep(char c) { return c == '/' || c == '\\'; }
}  // namespace

// A path is never cut: one cut short names another file. A path that does
// not fit leaves out empty and fails with ENAMETOOLONG.
char* os_path_to_posix(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  const char* p = path;
  if (strncmp(p, "file:", 5) == 0 && is_sep(p[5]) && is_sep(p[6])) {
    p += 7;
    if (is_sep(p[0]) && p[1] == '?' && is_sep(p[2])) p += 3;
  }
  const size_t n = strlen(p);
  // The terminator needs one byte, so size 8 holds at most 7 characters.
  if (n >= size) {
    out[0] = 0;
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // Running to i == n copies the terminator as well.
  for (size_t i = 0; i <= n; ++i) out[i] = p[i] == '\\' ? '/' : p[i];
  return out;
}

char* os_path_copy(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  // Any nonzero result from str_safecopy is reported as ENAMETOOLONG.
  if (str_safecopy(out, size, path) != 0) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return out;
}

int os_path_fits(const char* path) {
  CHK_ASSERT(path, -1);
  const char* slash = strrchr(path, '/');
  const char* leaf = slash ? slash + 1 : path;
  // The folder whose limit applies: "a" gives ".", "/a" gives "/", and "x/y/a" gives "x/y".
  const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
  if (strlen(path) >= PATH_MAX || strlen(leaf) > static_cast<size_t>(os_name_max(dir.c_str()))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

long os_name_max(const char* dir) {
  // pathconf gives -1 on error (such as a missing folder) or when there is no limit, so NAME_MAX
  // is used then.
  const long n = dir ? pathconf(dir, _PC_NAME_MAX) : -1;
  return n > 0 ? n : NAME_MAX;
}

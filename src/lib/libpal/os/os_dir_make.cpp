/*
 * Creates directories and accepts ones that already exist or that another process makes at the
 * same moment. os_mkdirs walks the path and makes each missing ancestor through os_mkdir.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"

int os_mkdir(const char* path, uint32_t mode) {
  CHK_ASSERT(path, -1);
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = EACCES;
    return -1;
  }
  if (mkdir(path, mode) == 0) return 0;
  // Another writer may have made it meanwhile.
  if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -1;
}

int os_mkdir_owner(const char* path, uint32_t mode, uid_t uid, gid_t gid) {
  CHK_ASSERT(path, -1);
  struct stat st;
  const bool existed = stat(path, &st) == 0;
  if (os_mkdir(path, mode) != 0) return -1;
  // Ownership is set only on a directory this call made, and only when both ids are given; chown's
  // result is returned.
  if (!existed && uid != static_cast<uid_t>(-1) && gid != static_cast<gid_t>(-1))
    return chown(path, uid, gid);
  return 0;
}

int os_mkdirs(const char* path) {
  CHK_ASSERT(path, -1);
  std::string buf = path;
  std::replace(buf.begin(), buf.end(), '\\', '/');
  // Starting at index 1 skips a leading '/'. Each prefix ending before a separator is made if
  // missing: "/a/b/c" makes "/a", "/a/b", then "/a/b/c".
  for (size_t i = 1; i < buf.size(); ++i) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    const bool missing = access(buf.c_str(), F_OK) != 0;
    const int rc = missing ? os_mkdir(buf.c_str(), 0755) : 0;
    buf[i] = '/';
    if (rc != 0) return -1;
  }
  return os_mkdir(buf.c_str(), 0755);
}

int os_mkdirs_parent(const char* path) {
  CHK_ASSERT(path, -1);
  const char* slash = nullptr;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') slash = p;
  }
  if (!slash) return -1;
  // A path such as "/x" has only the root as its parent.
  if (slash == path) return 0;  // the root
  return os_mkdirs(std::string(path, slash).c_str());
}

int os_file_same(const char* a, const char* b) {
  CHK_ASSERT(a && b, 0);
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

/*
 * Finds where the running program lives. os_exe_get_dir reads the /proc/self/exe link and falls
 * back to os_exe_get_name, which rebuilds the path from the first command-line item and resolves a
 * relative one against the working directory. os_exe_get_path joins that directory with a file
 * name, and still fills out when the directory is unknown.
 */
#include "libpal/os/os_exe.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

int os_exe_get_name(char* out, size_t size) {
  CHK_ASSERT(out && size, -1);
  PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "readlink /proc/self/exe error: ");
  char* cmdline = os_cat("/proc/self/cmdline");
  if (!cmdline) {
    PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_cat /proc/self/cmdline error: ");
    return -1;
  }
  // Only the first item, the program as it was started, is kept. An empty command line gives an
  // empty name.
  const std::string first(cmdline);  // the items are NUL-separated
  os_free(cmdline);
  if (!first.empty() && first[0] == '/') return str_safecopy(out, size, first.c_str()) == 0 ? 0 : -1;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) {
    PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getcwd error:");
    return -1;
  }
  // Only the directory part goes through realpath, and the last component is kept as given. For
  // "bin/app" run from "/home/u", the directory "/home/u/bin" is resolved and then "app" is
  // appended.
  std::string full = std::string(cwd) + "/" + first;
  const size_t slash = full.find_last_of('/');
  const std::string dir = full.substr(0, slash), name = full.substr(slash + 1);
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) {
    PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "realpath [%s] error:", dir.c_str());
    return -1;
  }
  // A result that filled the whole buffer, or that came out empty, is a failure.
  return str_sprintf_s(out, size, "%s/%s", real, name.c_str()) < static_cast<int>(size) && out[0] ? 0 : -1;
}

int os_exe_get_dir(char* out, size_t size) {
  CHK_ASSERT(out && size, -1);
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  // readlink cuts a target that does not fit without a word: a cut path
  // would name another directory.
  if (n >= static_cast<ssize_t>(sizeof(buf))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (n > 0) {
    buf[n] = '\0';
  } else if (os_exe_get_name(buf, sizeof(buf)) != 0) {
    PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "os_exe_get_name error:");
    return -1;
  }
  char* slash = strrchr(buf, '/');
  if (slash) slash[1] = '\0';
  return str_safecopy(out, size, buf) == 0 ? 0 : -1;
}

int os_exe_get_path(char* out, size_t size, const char* name) {
  CHK_ASSERT(out && size && name, -1);
  char dir[PATH_MAX];
  const int rc = os_exe_get_dir(dir, sizeof dir);
  if (rc != 0) dir[0] = 0;
  path_join(out, size, dir, name);
  return rc;
}

/*
 * Checks ahead of a write whether a file of a given size will fit, in two ways: by growing the
 * file itself to that size and back, and by comparing the free space of its directory's volume
 * with the need. It also finds the nearest existing directory of a path. The calls share no state.
 */
#include "libpal/os/os_file_space.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

// Nothing is resized when the file already holds at least size bytes, and a failed cut-back is
// only logged, so rc stays 0. Example: old 100, size 4096 grows the file to 4096, then returns it
// to 100. A file the check had to create stays behind, empty.
int os_file_save_space_check(const char* path, int64_t size) {
  CHK_ASSERT(path, -1);
  os_file* f = os_file_open(path, OS_FILE_RDWR | OS_FILE_CREATE);
  if (!f) return -1;
  int rc = 0;
  const int64_t old = os_file_size(f);
  if (old < 0) {
    rc = -1;
  } else if (old < size) {
    if (os_file_ftruncate(f, size) != 1) {
      rc = -1;
    } else if (os_file_ftruncate(f, old) != 1) {
      PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "ftruncate error: ");
    }
  }
  // Saved so that closing cannot replace the errno of a failed step.
  const int eno = errno;
  os_file_close(f);
  errno = eno;
  return rc;
}

int os_disk_space_check(const char* path, uint64_t need, char* msg, size_t msg_size) {
  CHK_ASSERT(path, -1);
  // Cleared first so that msg is empty on both 0 and -1; a path longer than PATH_WORK gives -1.
  if (msg && msg_size) msg[0] = '\0';
  char dir[PATH_WORK];
  if (str_safecopy(dir, sizeof(dir), path) != 0) return -1;
  path_get_dir(dir);
  os_fs_info info{};
  if (get_popen_val(dir, &info) != 0) return -1;
  // Equal counts as enough: free 10 and need 10 give 0.
  if (info.free >= need) return 0;
  if (msg && msg_size) {
    char have[32], want[32];
    str_fmt_size(info.free, 0, have, sizeof(have));
    str_fmt_size(need, 0, want, sizeof(want));
    str_sprintf_s(msg, msg_size, "%s free=[%s] ", dir, have);
    strcat_printf(msg, msg_size, " need=[%s] not enough space", want);
  }
  return 1;
}

int os_path_existing_dir(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, -1);
  std::string p(path);
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const bool absolute = !p.empty() && (p[0] == '/' || p[0] == '\\');
  struct stat st;
  // One component is cut per ENOENT; any other stat error stops the loop with p as it is. Example:
  // "/a/b/c/" with only /a existing becomes "/a/b/c", then "/a/b", then "/a"; a missing "/x"
  // becomes "/" and stops there.
  while (!p.empty() && stat(p.c_str(), &st) != 0 && errno == ENOENT) {
    const size_t slash = p.find_last_of("/\\");
    if (slash == std::string::npos) {
      p.clear();
    } else {
      p.erase(slash == 0 ? 1 : slash);
      if (p == "/") break;
    }
  }
  // A relative path that runs out lives in the working directory, not in /.
  if (p.empty()) p.assign(1, absolute ? '/' : '.');
  return str_safecopy(out, size, p.c_str()) == 0 ? 0 : -1;
}

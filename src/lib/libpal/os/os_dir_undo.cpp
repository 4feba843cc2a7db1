#include "libpal/os/os_dir_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/os/os_path_walk.h"

namespace {

// Removes the empty folder dir, reached as a walk reaches it: a link that
// another user may have put on the way since the folder was made is not
// followed, so the removal cannot be sent to a folder of someone else's.
void remove_one(const std::string& dir) {
  char leaf[4096];
  const int fd = os_walk_parent(dir.c_str(), 0, leaf, sizeof leaf, nullptr, 0);
  if (fd < 0) return;
  unlinkat(fd, leaf, AT_REMOVEDIR);
  close(fd);
}

}  // namespace

std::vector<std::string> os_missing_parents(const char* path) {
  std::vector<std::string> missing;
  if (!path) return missing;
  try {
    std::string dir = path;
    for (;;) {
      const size_t slash = dir.find_last_of('/');
      if (slash == std::string::npos) break;
      const size_t end = dir.find_last_not_of('/', slash);
      if (end == std::string::npos) break;  // the root
      dir.resize(end + 1);
      struct stat st;
      if (lstat(dir.c_str(), &st) == 0) break;
      // A name too long for the system exists no more than a missing one.
      if (errno != ENOENT && errno != ENAMETOOLONG) break;
      missing.push_back(dir);
    }
  } catch (...) {
    // Without the list nothing is taken back: folders are only ever left.
    missing.clear();
  }
  return missing;
}

void os_rmdirs_made(const std::vector<std::string>& made) {
  const int eno = errno;
  // A folder another writer put a name in meanwhile is theirs too: it is
  // left, and so is every folder above it, which it keeps from being
  // empty. One never made (the make stopped below it) is no loss.
  try {
    for (const std::string& dir : made) remove_one(dir);
  } catch (...) {
  }
  errno = eno;
}

// A run folder is known by the descriptor the run holds, not by its name:
// whoever may rename names in the set's directory can move the folder
// away and put another directory (one of root's, holding root's earlier
// image, say) under its name. So the folder is renamed, removed or named
// to the user only while its name still leads to the directory held; a
// rename or removal that a swap may still slip into is checked after, and
// undone or said. A folder moved away is told as moved, with where it is
// now when the system can tell, and never by the name it had.
#define LOG_TAG "block2"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

bool smif_ewf_folder_held(int dirfd, const std::string& name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int smif_ewf_folder_rename(int dirfd, const std::string& from, const std::string& to, int fd) {
  if (!smif_ewf_folder_held(dirfd, from, fd)) {
    errno = ESTALE;
    return -1;
  }
  if (renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) != 0) return -1;
  if (smif_ewf_folder_held(dirfd, to, fd)) return 0;
  // Another directory took the name between the look and the rename: it
  // gets its name back, and the folder counts as moved.
  if (renameat2(dirfd, to.c_str(), dirfd, from.c_str(), RENAME_NOREPLACE) != 0)
    smif_ewf_tell("warning: [%s] took the name of a folder of this run's as it was renamed, and is now [%s]: "
                  "it could not be given its name back (%s)\n",
                  from.c_str(), to.c_str(), strerror(errno));
  errno = ESTALE;
  return -1;
}

int smif_ewf_folder_rmdir(int dirfd, const std::string& name, int fd, const std::string& shown) {
  if (!smif_ewf_folder_held(dirfd, name, fd)) {
    errno = ESTALE;
    return -1;
  }
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return -1;
  // A removed directory has no links left: one that still has them is not
  // the one that went.
  struct stat held;
  if (fstat(fd, &held) != 0 || held.st_nlink == 0) return 0;
  smif_ewf_tell("warning: [%s] was taken by another, empty directory as this run removed its folder there: "
                "that directory was removed in its place\n",
                shown.c_str());
  return 1;
}

std::string smif_ewf_folder_where(int dirfd, const std::string& dir, const std::string& name, int fd,
                                  bool* moved) {
  try {
    *moved = !smif_ewf_folder_held(dirfd, name, fd);
    if (!*moved) return dir + name;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    // A folder removed since shows its old path, marked so.
    return path[0] == '/' && !strstr(path, " (deleted)") ? std::string(path) : "";
  } catch (const std::bad_alloc&) {
    *moved = true;
    return "";
  }
}

std::string smif_ewf_moved_text(const std::string& where) {
  return where.empty() ? "its folder was moved by someone else, and where it is now cannot be told"
                       : "its folder was moved by someone else and is now [" + where + "]";
}

void smif_ewf_tell(const char* fmt, ...) {
  // Sized to the text: a line may name two folders of a path's greatest
  // length, and its end says what happened.
  char* line = nullptr;
  va_list ap;
  va_start(ap, fmt);
  const int n = os_vasprintf(&line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // The paths it names may spell a URL with a password.
  url_value_hide_passwords(line);
  LOG_DBG("%s", line);
  os_color_write_line(stderr, 8, "%s", line);
  os_free(line);
}

std::string smif_ewf_path_shown(const std::string& path) {
  std::string shown = path;
  url_value_hide_passwords(shown.data());
  shown.resize(strlen(shown.c_str()));
  return shown;
}

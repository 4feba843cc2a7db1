// Trust of the libraries this process loads (plug-ins, the AFF4 library):
// what it loads runs with its rights, so neither the file nor a directory
// above it may be open to another user's changes, and the file checked is
// the very file loaded.
#define LOG_TAG "block2"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libblock/bd_comm.h"
#include "liblog/log2.h"
#include "libpal/os/os_dl.h"

namespace {

bool owned_here(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Every directory from dir up to '/': owned by root or this user, and not
// writable by others unless sticky (others may then add names, as in /tmp,
// but not replace this user's).
bool dirs_trusted(std::string dir, std::string* why) {
  for (;;) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *why = "directory [" + dir + "] cannot be checked";
      return false;
    }
    if (!owned_here(st)) {
      *why = "directory [" + dir + "] belongs to another user";
      return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
      *why = "directory [" + dir + "] is writable by other users";
      return false;
    }
    if (dir == "/") return true;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

// The descriptor of the library, or -1 with the reason. The directory is
// resolved first and checked as it really is; the file is opened inside
// that directory without following a link, and checked through the
// descriptor, so nothing can be swapped in after the check.
int open_checked(const char* path, std::string* why) {
  if (!path || path[0] != '/') {
    *why = "not an absolute path";
    return -1;
  }
  const std::string p(path);
  const size_t slash = p.rfind('/');
  const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  const std::string base = p.substr(slash + 1);
  char real[PATH_MAX];
  if (base.empty() || !realpath(dir.c_str(), real)) {
    *why = "no such file";
    return -1;
  }
  if (!dirs_trusted(real, why)) return -1;
  const std::string file = std::string(real) + (real[1] ? "/" : "") + base;
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? "a symbolic link" : "cannot be opened";
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) || !owned_here(st)) {
    *why = "not a file only its owner (root or this user) can change";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int bd_lib_open_trusted(const char* path, const char* what) {
  std::string why;
  const int fd = open_checked(path, &why);
  if (fd < 0) LOG_ERR("%s [%s] refused: %s\n", what, path ? path : "", why.c_str());
  return fd;
}

bool bd_plugin_path_trusted(const char* path) {
  const int fd = bd_lib_open_trusted(path, "plug-in");
  if (fd >= 0) close(fd);
  return fd >= 0;
}

void* bd_lib_dlopen_trusted(const char* path, const char* what) {
  const int fd = bd_lib_open_trusted(path, what);
  if (fd < 0) return nullptr;
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  void* lib = os_dlopen2(self);
  // The loader knows a library by the name it was loaded under: the
  // descriptor of a loaded library stays open (the library stays loaded as
  // well), so that no later library comes under the same name and is taken
  // for it.
  if (!lib) close(fd);
  return lib;
}

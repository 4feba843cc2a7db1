/*
 * Opens a file only after checking that neither the file nor any directory above its resolved
 * location can be changed by another user, and gives a reason when it refuses. open_checked
 * resolves the parent with realpath and passes it to dirs_trusted, which walks up to '/'. It then
 * opens the leaf without following links and re-checks it through the descriptor. os_open_trusted
 * copies the reason into the caller's buffer, and os_cat_trusted reads the whole file through that
 * same descriptor.
 */
#include "libpal/os/os_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// Root or the process's effective user counts as the owner.
bool owned_here(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Every directory from dir up to '/'.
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
    // Group or world write access is allowed only when the sticky bit is set.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
      *why = "directory [" + dir + "] is writable by other users";
      return false;
    }
    if (dir == "/") return true;
    const size_t slash = dir.rfind('/');
    // Drops the last component, so "/a" becomes "/".
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

// The directory is resolved first and checked as it really is; the file is
// opened inside it without following a link.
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
  // real[1] is zero only for "/", which avoids a double slash.
  const std::string file = std::string(real) + (real[1] ? "/" : "") + base;
  // O_NONBLOCK keeps open from hanging on a FIFO, which the S_ISREG check then rejects; the flag
  // is cleared again before returning.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? "a symbolic link" : errno == ENOENT ? "no such file" : "cannot be opened";
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) || !owned_here(st)) {
    *why = "not a file only its owner (root or this user) can change";
    close(fd);
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int os_open_trusted(const char* path, char* why, size_t why_size) {
  std::string reason;
  const int fd = open_checked(path, &reason);
  // why is emptied on success.
  if (why && why_size) str_safecopy_trunc(why, why_size, fd < 0 ? reason.c_str() : "");
  return fd;
}

char* os_cat_trusted(const char* path, char* why, size_t why_size) {
  const int fd = os_open_trusted(path, why, why_size);
  if (fd < 0) return nullptr;
  std::string text;
  char buf[8192];
  ssize_t n;
  // EINTR retries the read; any other error discards what was read so far.
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (why && why_size) str_safecopy_trunc(why, why_size, "cannot be read");
      close(fd);
      return nullptr;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // os_strdup copies only up to the first NUL byte in the file.
  char* out = os_strdup(text.c_str());
  if (!out && why && why_size) str_safecopy_trunc(why, why_size, "out of memory");
  return out;
}

#include "libpal/os/os_path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>

#include "libpal/string/str_safe.h"

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

void split_into(const std::string& path, std::deque<std::string>* todo) {
  std::deque<std::string> parts;
  size_t from = 0;
  while (from <= path.size()) {
    const size_t slash = path.find('/', from);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > from) parts.push_back(path.substr(from, end - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  todo->insert(todo->begin(), parts.begin(), parts.end());
}

int open_dir_at(int at, const char* name) { return openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC); }

// The link's target as text, or false with errno.
bool read_link(int at, const std::string& name, std::string* target) {
  char buf[PATH_MAX];
  const ssize_t n = readlinkat(at, name.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (n == 0) {
    errno = ENOENT;
    return false;
  }
  target->assign(buf, static_cast<size_t>(n));
  return true;
}

// One step into the component `name` of the directory `*fd`; the shown
// path grows by it. 1 stepped into a directory, 2 the component is a link
// whose target was put in front of todo, -1 failed.
int step(int* fd, const std::string& name, int make, std::string* shown, std::deque<std::string>* todo,
         int* links, std::string* why) {
  *shown += (shown->empty() || shown->back() != '/' ? "/" : "") + name;
  struct stat st;
  if (fstatat(*fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !make) return -1;
    // Made where the walk stands, so never behind a link; another writer
    // may have made it meanwhile, and then it is looked at as found.
    if (mkdirat(*fd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    if (fstatat(*fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat dir;
    if (fstat(*fd, &dir) != 0) return -1;
    if (!os_link_may_follow(st, dir)) {
      const bool ours = st.st_uid == geteuid() || st.st_uid == 0;
      // The true reason: another user's directory is theirs to fill even
      // when no one else may write it.
      const bool theirs = dir.st_uid != geteuid() && dir.st_uid != 0;
      *why = "passes through [" + *shown + "], a symbolic link " +
             (ours ? "with more than one name" : "of another user") +
             (theirs ? " in a directory of another user" : " in a directory others can write");
      errno = EPERM;
      return -1;
    }
    std::string target;
    if (++*links > kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    if (!read_link(*fd, name, &target)) return -1;
    if (target[0] == '/') {
      const int root = open_dir_at(AT_FDCWD, "/");
      if (root < 0) return -1;
      close(*fd);
      *fd = root;
    }
    split_into(target, todo);
    return 2;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  // A link put there since the look above is not followed: O_PATH with
  // O_NOFOLLOW opens the link itself, which O_DIRECTORY then refuses.
  const int next = openat(*fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) return -1;
  close(*fd);
  *fd = next;
  return 1;
}

int walk(const char* path, int make, std::string* why) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  int fd = open_dir_at(AT_FDCWD, path[0] == '/' ? "/" : ".");
  if (fd < 0) return -1;
  std::deque<std::string> todo;
  split_into(path, &todo);
  std::string shown = path[0] == '/' ? "" : ".";
  int links = 0;
  // Each turn consumes a component or a link (at most kMaxLinks), whose
  // targets are at most PATH_MAX components each.
  for (long turns = 0; !todo.empty(); ++turns) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == ".") continue;
    const bool too_long = turns > static_cast<long>(kMaxLinks + 1) * PATH_MAX;
    if (too_long) errno = ELOOP;
    if (too_long || step(&fd, name, make, &shown, &todo, &links, why) < 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
  }
  return fd;
}

}  // namespace

bool os_link_may_follow(const struct stat& link, const struct stat& dir) {
  // A directory of another user is theirs to fill (a name in /tmp taken
  // before us), and a group-writable one the group's.
  const bool others_fill = (dir.st_uid != geteuid() && dir.st_uid != 0) || (dir.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX));
  if (!others_fill) return true;
  // There a link with a second name may be ours or root's and still not
  // have been put there by us: anyone may hard-link a link they can see
  // (where the kernel does not forbid it), and the copy keeps its owner.
  if (link.st_nlink > 1) return false;
  // Otherwise only a link of this user or root was chosen by one of them.
  return link.st_uid == geteuid() || link.st_uid == 0;
}

int os_walk_dir(const char* path, int make, char* why, size_t why_size) {
  if (why && why_size) why[0] = 0;
  try {
    std::string reason;
    const int fd = walk(path, make, &reason);
    if (fd < 0 && why && why_size) str_safecopy_trunc(why, why_size, reason.c_str());
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int os_walk_parent(const char* path, int make, char* base, size_t base_size, char* why, size_t why_size) {
  if (why && why_size) why[0] = 0;
  if (!path || !*path || !base) {
    errno = ENOENT;
    return -1;
  }
  try {
    const std::string p(path);
    const size_t slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      errno = EISDIR;
      return -1;
    }
    if (str_safecopy(base, base_size, name.c_str()) != 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    return os_walk_dir(dir.c_str(), make, why, why_size);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

/*
 * Opens, checks, replaces and removes a file under a name in a shared directory, but only when
 * what is found there passes os_own_file_fault. os_walk_parent yields a directory descriptor and
 * the last component, and every later step works relative to it with *at calls that do not follow
 * a final link. A refusal sets errno to EPERM and writes the reason into the optional why buffer.
 * Other failures keep the system errno. Each failure path closes every descriptor still open.
 */
#include "libpal/os/os_own_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/os/os_path_walk.h"
#include "libpal/string/str_safe.h"

namespace {

// why is optional: a null buffer or zero size writes nothing.
void say(char* why, size_t why_size, const char* text) {
  if (why && why_size) str_safecopy_trunc(why, why_size, text);
}

// errno is set after the closes so they cannot overwrite EPERM.
int fail_refused(int fd, int dirfd, char* why, size_t why_size, const char* text) {
  say(why, why_size, text);
  if (fd >= 0) close(fd);
  if (dirfd >= 0) close(dirfd);
  errno = EPERM;
  return -1;
}

// The system error is kept across the closes.
int fail(int fd, int dirfd) {
  const int e = errno;
  if (fd >= 0) close(fd);
  if (dirfd >= 0) close(dirfd);
  errno = e;
  return -1;
}

// open(2) flags for an fopen mode; -1 for a mode it does not know.
int mode_flags(const char* mode) {
  if (!mode) return -1;
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = 0;
      break;
    case 'w':
      flags = O_CREAT;  // emptied only once the file found is known to be ours
      break;
    case 'a':
      flags = O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  const bool both = strchr(mode + 1, '+') != nullptr;
  return flags | (both ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY);
}

}  // namespace

// The order of the tests decides the reason reported: the file type first, then the owner, the
// link count and the write bits. A FIFO of another user is reported as a FIFO.
const char* os_own_file_fault(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link, not followed";
  if (S_ISDIR(st.st_mode)) return "is a directory, not a regular file";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a regular file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a regular file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != geteuid()) return "belongs to another user";
  if (st.st_nlink != 1) return "has more than one name (hard links)";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "can be written by other users";
  return nullptr;
}

bool os_is_own_file(const struct stat& st) { return os_own_file_fault(st) == nullptr; }

const char* os_own_dir_fault(const struct stat& dir) {
  // Root's directories are accepted along with the user's own.
  if (dir.st_uid != geteuid() && dir.st_uid != 0)
    return "is a directory of another user, who may rename the files in it";
  // Group or other write access passes only with the sticky bit: mode 1777 passes, 0777 is
  // refused.
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))
    return "is a directory that other users can write and that is not sticky, so they may rename the files "
           "in it";
  return nullptr;
}

int os_open_own(const char* path, const char* mode, char* why, size_t why_size) {
  return os_open_own_perm(path, mode, 0644, why, why_size);
}

int os_open_own_perm(const char* path, const char* mode, mode_t perm, char* why, size_t why_size) {
  // Emptied first, so a failure that is not a refusal leaves why empty.
  say(why, why_size, "");
  const int flags = mode_flags(mode);
  if (!path || flags < 0) {
    errno = EINVAL;
    return -1;
  }
  const bool create = (flags & O_CREAT) != 0;
  char base[4096];
  // create lets the walk make missing directories; base receives the last path component.
  const int dirfd = os_walk_parent(path, create, base, sizeof base, why, why_size);
  if (dirfd < 0) return -1;
  // Never blocking: a FIFO or a device put under the name would hold the
  // open (and the whole run) until someone else chose to let it go.
  const int open_flags = (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  bool created = false;
  // Each turn ends unless the name came or went between two looks.
  for (int turn = 0; fd < 0 && turn < 8; ++turn) {
    if (create) {
      // O_EXCL together with O_NOFOLLOW fails on any existing name, including a link, instead of
      // following it.
      fd = openat(dirfd, base, open_flags | O_CREAT | O_EXCL, perm);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) return fail(-1, dirfd);
    }
    // What is there is looked at before it is opened, so that a FIFO or a
    // device is not even opened; the descriptor is checked again below.
    struct stat st;
    if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The name went away after EEXIST, so the exclusive create is tried again.
      if (errno == ENOENT && create) continue;
      return fail(-1, dirfd);
    }
    if (const char* fault = os_own_file_fault(st)) return fail_refused(-1, dirfd, why, why_size, fault);
    fd = openat(dirfd, base, open_flags);
    if (fd < 0 && errno == ELOOP) return fail_refused(-1, dirfd, why, why_size, "is a symbolic link, not followed");
    if (fd < 0 && !(errno == ENOENT && create)) return fail(-1, dirfd);
  }
  // Reached after 8 turns in which the name kept coming and going; errno is left from the last
  // attempt.
  if (fd < 0) return fail(-1, dirfd);
  struct stat st;
  // Checked again on the descriptor, since the name may have been swapped between fstatat and
  // openat.
  if (fstat(fd, &st) != 0) return fail(fd, dirfd);
  if (const char* fault = os_own_file_fault(st)) return fail_refused(fd, dirfd, why, why_size, fault);
  close(dirfd);
  const int fl = fcntl(fd, F_GETFL);
  // O_NONBLOCK was only for the open; it is cleared so that later reads and writes block as usual.
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // Only an existing file that passed every check is emptied; one created here is already empty.
  if (mode[0] == 'w' && !created && ftruncate(fd, 0) != 0) return fail(fd, -1);
  return fd;
}

int os_check_own(const char* path, char* why, size_t why_size) {
  say(why, why_size, "");
  char base[4096];
  const int dirfd = os_walk_parent(path, 0, base, sizeof base, why, why_size);
  // A walk failure without a reason (no refusal) counts as nothing there yet and gives 0.
  if (dirfd < 0) return why && why_size && why[0] ? -1 : 0;
  struct stat st;
  const bool found = fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dirfd);
  // Nothing under the name also gives 0.
  const char* fault = found ? os_own_file_fault(st) : nullptr;
  if (!fault) return 0;
  say(why, why_size, fault);
  return -1;
}

int os_replace_own(const char* tmp, const char* path, char* why, size_t why_size) {
  say(why, why_size, "");
  if (!tmp || !path) {
    errno = EINVAL;
    return -1;
  }
  char base[4096];
  const int dirfd = os_walk_parent(path, 0, base, sizeof base, why, why_size);
  if (dirfd < 0) return -1;
  // Only tmp's last component is used, looked up in path's directory.
  const char* slash = strrchr(tmp, '/');
  const char* tmp_base = slash ? slash + 1 : tmp;
  struct stat st;
  // A missing target is accepted; anything else must pass the ownership check before renameat
  // replaces it.
  if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (const char* fault = os_own_file_fault(st)) return fail_refused(-1, dirfd, why, why_size, fault);
  } else if (errno != ENOENT) {
    return fail(-1, dirfd);
  }
  if (renameat(dirfd, tmp_base, dirfd, base) != 0) return fail(-1, dirfd);
  close(dirfd);
  return 0;
}

int os_unlink_own_at(int dirfd, const char* name) {
  struct stat st;
  // dirfd stays the caller's and is never closed here.
  if (!name || fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (os_own_file_fault(st)) {
    errno = EPERM;
    return -1;
  }
  // Flag 0: only a non-directory name is removed, and a directory already failed the check above.
  return unlinkat(dirfd, name, 0);
}

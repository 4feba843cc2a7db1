#include "libpal/os/os_tmp_beside.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libpal/hash/rand.h"
#include "libpal/os/os_path_walk.h"

namespace {

// Six letters or digits for the name's tail, from the kernel's randomness
// (another user who could guess the names could take them all first), or
// the process's cheap source where the kernel has none to give.
void fill_tail(char* tail) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char r[6];
  if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    rand_str_alnum(tail, sizeof r + 1);
    return;
  }
  for (size_t i = 0; i < sizeof r; ++i) tail[i] = kChars[r[i] % (sizeof kChars - 1)];
}

// The most characters a name takes in the directory fd leads to.
long name_max(int dirfd) {
  const long n = fpathconf(dirfd, _PC_NAME_MAX);
  return n > 7 ? n : NAME_MAX;
}

int fail(int fd, int dirfd, const char* tmp_base) {
  const int e = errno;
  if (fd >= 0) {
    close(fd);
    unlinkat(dirfd, tmp_base, 0);
  }
  close(dirfd);
  errno = e;
  return -1;
}

}  // namespace

int os_tmp_beside(const char* path, char* tmp, size_t tmp_size) {
  if (!path || !tmp || snprintf(tmp, tmp_size, "%s.XXXXXX", path) >= static_cast<int>(tmp_size)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char base[4096];
  const int dirfd = os_walk_parent(path, 0, base, sizeof base, nullptr, 0);
  if (dirfd < 0) return -1;
  const char* slash = strrchr(tmp, '/');
  char* tmp_base = slash ? tmp + (slash - tmp) + 1 : tmp;
  // A name with no room for the tail keeps as much of itself as leaves room
  // (cut before a whole UTF-8 character): the file is renamed over path in
  // the end, and under a name the system refuses it could not be made.
  const size_t leaf = strlen(base);
  const size_t room = static_cast<size_t>(name_max(dirfd)) - 7;
  if (leaf > room) {
    size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(tmp_base[keep]) & 0xc0) == 0x80) --keep;
    memcpy(tmp_base + keep, ".XXXXXX", 8);
  }
  char* tail = tmp + strlen(tmp) - 6;
  int fd = -1;
  for (int i = 0; fd < 0 && i < 100; ++i) {
    fill_tail(tail);
    fd = openat(dirfd, tmp_base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(-1, dirfd, tmp_base);
  struct stat st {};
  if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    close(dirfd);
    return fd;
  }
  // The group as well as the mode: the mode's group bits are meant for the
  // file's group, and given to another group they would let the wrong
  // users in. A group that cannot be kept gets no group access.
  mode_t mode = st.st_mode & 07777;
  struct stat now {};
  if (fstat(fd, &now) != 0 || (now.st_gid != st.st_gid && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0))
    mode &= ~static_cast<mode_t>(070);
  if (fchmod(fd, mode) != 0) return fail(fd, dirfd, tmp_base);
  close(dirfd);
  return fd;
}

#include "libpal/os/os_tmp_beside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int os_tmp_beside(const char* path, char* tmp, size_t tmp_size) {
  if (!path || !tmp || snprintf(tmp, tmp_size, "%s.XXXXXX", path) >= static_cast<int>(tmp_size)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (stat(path, &st) != 0) return fd;
  // The group as well as the mode: the mode's group bits are meant for the
  // file's group, and given to another group they would let the wrong
  // users in. A group that cannot be kept gets no group access.
  mode_t mode = st.st_mode & 07777;
  struct stat now {};
  if (fstat(fd, &now) != 0 || (now.st_gid != st.st_gid && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0))
    mode &= ~static_cast<mode_t>(070);
  if (fchmod(fd, mode) != 0) {
    const int e = errno;
    close(fd);
    unlink(tmp);
    errno = e;
    return -1;
  }
  return fd;
}

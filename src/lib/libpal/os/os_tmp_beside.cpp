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
  if (stat(path, &st) == 0 && fchmod(fd, st.st_mode & 07777) != 0) {
    const int e = errno;
    close(fd);
    unlink(tmp);
    errno = e;
    return -1;
  }
  return fd;
}

/*
 * Opens a path for an fopen-style mode with O_NOFOLLOW, so a symbolic link as the last component
 * is not opened. When the mode creates the file, the missing parent directories are made on
 * demand. The stream form wraps the descriptor with fdopen and closes it again if that fails.
 */
#include "libpal/os/os_open_nofollow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/os/os_dir.h"

int os_open_nofollow(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return -1;
  }
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = 0;
      break;
    case 'w':
      flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  // A '+' anywhere after the first letter selects read-write, and 'b' is ignored: "rb+" gives
  // O_RDWR.
  const bool both = strchr(mode + 1, '+') != nullptr;
  flags |= both ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  flags |= O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path, flags, 0644);
  // Retried once, only for creating modes whose first open failed with ENOENT and only after the
  // parents were made.
  if (fd < 0 && errno == ENOENT && (flags & O_CREAT) && os_mkdirs_parent(path) == 0) fd = open(path, flags, 0644);
  return fd;
}

FILE* os_fopen_nofollow(const char* path, const char* mode) {
  const int fd = os_open_nofollow(path, mode);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (!f) {
    // close may change errno, so fdopen's error is restored for the caller.
    const int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

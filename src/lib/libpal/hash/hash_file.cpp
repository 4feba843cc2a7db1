/*
 * Streams a file through a caller-supplied callback using one heap buffer of HASH_FILE_PIECE
 * bytes, so a file of any size needs the same memory.
 */
#include "libpal/hash/hash_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/env/malloc.h"
#include "libpal/pal_log.h"

int hash_file_read(const char* path, void (*feed)(void* user, const void* data, size_t len), void* user) {
  if (!path) return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_ERRNO("open [%s] failed: ", path);
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(os_malloc(HASH_FILE_PIECE));
  // A failed allocation skips the loop and reports -1 after the file is closed.
  int ret = buf ? 0 : -1;
  while (buf) {
    const ssize_t n = ::read(fd, buf, HASH_FILE_PIECE);
    // An interrupted read is retried; a read of 0 bytes ends the loop as end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LOG_ERRNO("read [%s] failed: ", path);
      ret = -1;
      break;
    }
    if (n == 0) break;
    feed(user, buf, static_cast<size_t>(n));
  }
  os_free(buf);
  ::close(fd);
  return ret;
}

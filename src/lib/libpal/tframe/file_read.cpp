#include "libpal/tframe/file_read.h"

#include <cerrno>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"

ssize_t file_pread_full(void* user, file_pread_fn pread, void* buf, size_t len, int64_t offset) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const ssize_t r = pread != nullptr ? pread(user, out + done, len - done, at)
                                       : os_file_pread(static_cast<os_file*>(user), out + done, len - done, at);
    if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

ssize_t file_pread_shared_full(void* user, file_pread_shared_fn pread, void* buf, size_t len, int64_t offset,
                               errp_rec* errp) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    // A failure after some bytes is told by the next read, at the same place.
    const ssize_t r = pread(user, out + done, len - done, offset + static_cast<int64_t>(done), errp);
    if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

void file_read_describe(void* user, file_pread_fn pread, vperror_fn vperror, errp_rec* errp) {
  if (pread == nullptr) {
    const int eno = errno;
    ERRP_SET(errp, os_verr_get(eno), "%s", os_strerror_of(eno));
    return;
  }
  OS_ASSERT(vperror != NULL);
  vperror(user, errp);
}

ssize_t file_range_read(file_range_read_fn read, void* owner, errp_rec* errp, uint8_t* buf, uint32_t len,
                        int64_t offset) {
  const ssize_t n = read(owner, buf, len, offset);
  if (n == 0) ERRP_SET(errp, VERR_EOF, nullptr);
  return n > 0 ? n : -1;
}

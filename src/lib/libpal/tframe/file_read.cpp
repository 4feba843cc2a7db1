#include "libpal/tframe/file_read.h"

#include <cerrno>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"

void file_read_describe(void* user, file_pread_fn pread, vperror_fn vperror, errp_rec* errp) {
  if (pread == nullptr) {
    const int eno = errno;
    ERRP_SET(errp, os_verr_get(eno), "%s", os_strerror_of(eno));
    return;
  }
  OS_ASSERT(vperror != NULL);
  vperror(user, errp);
}

ssize_t file_pread_report(void* user, file_pread_fn pread, vperror_fn vperror, errp_rec* errp, void* buf,
                          size_t len, int64_t offset) {
  const ssize_t n = pread != nullptr ? pread(user, buf, len, offset)
                                     : os_file_pread(static_cast<os_file*>(user), buf, len, offset);
  if (n < 0) file_read_describe(user, pread, vperror, errp);
  return n;
}

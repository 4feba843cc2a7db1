/*
 * Turns positioned reads into full reads. read_full calls the given read repeatedly, moving the
 * buffer and offset by what came back, until it has len bytes, gets a zero read or fails.
 * file_pread_full and file_pread_shared_full differ only in the read they pass in. file_range_read
 * turns a zero read into an end-of-input error.
 */
#include "libpal/tframe/file_read.h"

#include <cerrno>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"

namespace {

// Reads until len bytes, the end or a failure. A failure after some bytes
// gives those bytes; the next read, at the same place, tells the failure.
template <typename Read>
ssize_t read_full(Read read, void* buf, size_t len, int64_t offset) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t r = read(out + done, len - done, offset + static_cast<int64_t>(done));
    // With len 8192, a first call giving 5000 and a second failing, the result is 5000; the
    // caller's next read, at offset + 5000, then fails with no bytes and gets -1.
    if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    // A zero read ends the loop early, so a count below len means the input ended.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t file_pread_full(void* user, file_pread_fn pread, void* buf, size_t len, int64_t offset) {
  return read_full(
      [&](uint8_t* at, size_t n, int64_t off) {
        return pread != nullptr ? pread(user, at, n, off) : os_file_pread(static_cast<os_file*>(user), at, n, off);
      },
      buf, len, offset);
}

ssize_t file_pread_shared_full(void* user, file_pread_shared_fn pread, void* buf, size_t len, int64_t offset,
                               errp_rec* errp) {
  return read_full([&](uint8_t* at, size_t n, int64_t off) { return pread(user, at, n, off, errp); }, buf, len,
                   offset);
}

void file_read_describe(void* user, file_pread_fn pread, vperror_fn vperror, errp_rec* errp) {
  if (pread == nullptr) {
    // errno is copied before anything else, because the calls that build the message may change
    // it.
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
  // A zero read also returns -1, so callers see only a positive count or -1.
  return n > 0 ? n : -1;
}

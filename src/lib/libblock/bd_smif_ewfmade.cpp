// A run folder made so that the run can tell it from any directory put
// under its name between the make and the open.
//
// Where others may rename names in the set's directory, they can move the
// new folder away and rename an empty directory of this user's into its
// name before the run opens it. A birth time after the make tells the two
// apart only where the file system keeps one. So a run that may (root)
// makes the folder as the owner of a random user id no account has, with
// its capabilities kept, on this thread only: no directory but the one it
// made can be that id's, and no one else can give a directory that owner.
// The folder is given back to the user once it is open and checked.
#define LOG_TAG "block2"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "libblock/bd_smif.h"

#ifndef SECBIT_NO_SETUID_FIXUP
#define SECBIT_NO_SETUID_FIXUP (1 << 2)
#endif

namespace {

// A user id in the upper half of the 32-bit range, which accounts and
// the id maps of containers leave alone, and never the invalid -1.
bool random_owner(uid_t* out) {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
  *out = static_cast<uid_t>(0x80000000u | (r % 0x7ffffffeu));
  return true;
}

// The thread's file-system user id. The raw call changes this thread's
// credentials only: the C library would change every thread's.
uid_t set_fsuid(uid_t uid) { return static_cast<uid_t>(syscall(SYS_setfsuid, uid)); }

}  // namespace

int smif_ewf_mkdir_owned(int dirfd, const char* name, uid_t* owner) {
  *owner = geteuid();
  uid_t token = 0;
  const int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  // Changing the file-system id away from root drops the capabilities to
  // pass permission checks unless this bit is set; kept, the folder is
  // made wherever the run could make it as itself.
  if (geteuid() != 0 || bits < 0 || !random_owner(&token) ||
      prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(bits) | SECBIT_NO_SETUID_FIXUP, 0, 0, 0) != 0)
    return mkdirat(dirfd, name, 0700) == 0 ? 1 : -1;
  const uid_t before = set_fsuid(token);
  const bool changed = set_fsuid(static_cast<uid_t>(-1)) == token;
  const int rc = changed ? mkdirat(dirfd, name, 0700) : -1;
  const int e = errno;
  set_fsuid(before);
  prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(bits), 0, 0, 0);
  // An id the file system cannot store (a user namespace that maps only
  // part of the range) leaves the plain make.
  if (!changed || (rc != 0 && e == EOVERFLOW)) return mkdirat(dirfd, name, 0700) == 0 ? 1 : -1;
  errno = e;
  if (rc != 0) return -1;
  *owner = token;
  return 0;
}

// The finish of a new EWF image: the older set's parts move into the run's
// folder ("old" in it), the new segments to the set's names, and only then
// do the older parts go. Every step is a rename that never replaces a
// file, and the folder's record says which step the finish is at, so at
// every moment one image is whole: the older under its names or in the
// folder, or the new one. A run cut in the middle (killed, a power cut, a
// file system turned read-only) leaves that record, and the next run for
// the set completes the finish, or takes it back when it cannot.
#define LOG_TAG "block2"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"

namespace {

constexpr const char* kAside = "old";
// The set's directory itself, as the place a step failed at. A string of
// its own: GCC 12 warns falsely (-Wrestrict) on assigning a one-letter
// literal once this is inlined.
const std::string kSetDir(".");

// Whether name in fd holds the recorded part itself.
bool holds(int fd, const smif_ewf_part& p) {
  struct stat st;
  return fd >= 0 && fstatat(fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == p.dev &&
         st.st_ino == p.ino;
}

// Moves name from one directory to the other, never over a name that is
// there. 0, or -1 with errno (EEXIST: the name is taken).
int move_name(int from, int to, const std::string& name) {
  if (renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a new link fails on a name that is
  // there just the same.
  if (linkat(from, name.c_str(), to, name.c_str(), 0) != 0) return -1;
  return unlinkat(from, name.c_str(), 0);
}

// Moves the part p, and checks that what arrived is p: a file that took
// its name in the set's directory meanwhile goes back where it was.
int move_part(int from, int to, const smif_ewf_part& p) {
  if (move_name(from, to, p.name) != 0) return -1;
  if (holds(to, p)) return 0;
  move_name(to, from, p.name);
  errno = EEXIST;
  return -1;
}

// Makes the renames in dirfd durable before the next step relies on them.
int sync_dir(int dirfd) {
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
  const int e = errno;
  close(fd);
  errno = e;
  return rc;
}

int open_aside(int runfd, bool make) {
  if (make && mkdirat(runfd, kAside, 0700) != 0 && errno != EEXIST) return -1;
  return openat(runfd, kAside, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void close_keep_errno(int fd) {
  const int e = errno;
  if (fd >= 0) close(fd);
  errno = e;
}

}  // namespace

int smif_ewf_finish_forward(int dirfd, int runfd, smif_ewf_record* r, std::string* at, const std::string& shown) {
  const int aside = open_aside(runfd, r->phase < SMIF_EWF_DONE);
  if (aside < 0 && r->phase < SMIF_EWF_DONE) {
    *at = kAside;
    return -1;
  }
  int rc = 0;
  if (r->phase < SMIF_EWF_DONE) {
    // x.E01 first: from then on no reader takes the older set from its
    // names, and it is whole in the folder once all its parts are there.
    for (const smif_ewf_part& p : r->old) {
      if (holds(aside, p) || !holds(dirfd, p)) continue;
      if (move_part(dirfd, aside, p) != 0) {
        *at = p.name;
        rc = -1;
        break;
      }
      LOG_VERB("[%s] of the older image moved aside\n", p.name.c_str());
    }
    if (rc == 0 && (sync_dir(aside) != 0 || sync_dir(dirfd) != 0)) {
      *at = kSetDir;
      rc = -1;
    }
    // The last segment first, x.E01 last: until it is there no reader
    // takes a set from the names.
    for (auto m = r->made.rbegin(); rc == 0 && m != r->made.rend(); ++m) {
      if (holds(dirfd, *m)) continue;
      if (move_part(runfd, dirfd, *m) != 0) {
        *at = m->name;
        rc = -1;
      }
    }
    if (rc == 0 && sync_dir(dirfd) != 0) {
      *at = kSetDir;
      rc = -1;
    }
    if (rc == 0) {
      r->phase = SMIF_EWF_DONE;
      // Unrecorded, the next run finds every part where this step left it
      // and only removes the older ones.
      if (smif_ewf_record_write(runfd, *r) != 0) {
        LOG_VERB("the record of the finish could not be written: %s\n", strerror(errno));
        close_keep_errno(aside);
        return 0;
      }
    }
  }
  if (rc == 0 && aside >= 0) {
    for (const smif_ewf_part& p : r->old) {
      if (!holds(aside, p)) continue;
      if (unlinkat(aside, p.name.c_str(), 0) == 0) {
        LOG_VERB("[%s] of the older image removed\n", p.name.c_str());
        continue;
      }
      smif_ewf_tell("warning: [%s] of the older image could not be removed from [%s/%s] (%s): the new image "
                    "holds the set's names; the next run for the set removes it\n",
                    p.name.c_str(), shown.c_str(), kAside, strerror(errno));
    }
  }
  close_keep_errno(aside);
  return rc;
}

bool smif_ewf_finish_begun(int dirfd, int runfd, const smif_ewf_record& r) {
  const int aside = open_aside(runfd, false);
  bool begun = false;
  for (const smif_ewf_part& p : r.old) begun = begun || holds(aside, p);
  for (const smif_ewf_part& m : r.made) begun = begun || !holds(runfd, m) || holds(dirfd, m);
  close_keep_errno(aside);
  return begun;
}

int smif_ewf_finish_back(int dirfd, int runfd, smif_ewf_record* r) {
  if (r->phase != SMIF_EWF_FINISHING) {
    errno = EINVAL;
    return -1;
  }
  const int aside = open_aside(runfd, false);
  int failed = 0;
  // x.E01 first, so that no reader takes the part of the new image left.
  for (const smif_ewf_part& m : r->made)
    if (holds(dirfd, m) && move_part(dirfd, runfd, m) != 0) failed = errno;
  for (auto p = r->old.rbegin(); p != r->old.rend(); ++p)
    if (holds(aside, *p) && move_part(aside, dirfd, *p) != 0) failed = errno;
  if (!failed && sync_dir(dirfd) != 0) failed = errno;
  for (const smif_ewf_part& m : r->made)
    if (!failed && !holds(runfd, m)) failed = ENOENT;
  close_keep_errno(aside);
  if (failed) {
    errno = failed;
    return -1;
  }
  r->phase = SMIF_EWF_CLOSED;
  if (smif_ewf_record_write(runfd, *r) != 0) return -1;
  unlinkat(runfd, kAside, AT_REMOVEDIR);
  return 0;
}

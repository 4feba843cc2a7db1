// A run folder made so that the run can tell it from any directory put
// under its name between the make and the open.
//
// Where others may rename names in the set's directory, they can move the
// new folder away and rename another directory into its name before the
// run opens it. The run tells its own by the best it has:
// - root makes the folder as the owner of a random user id no account has,
//   with its capabilities kept, on this thread only: no directory but the
//   one it made can be that id's, and no one else can give a directory
//   that owner. The folder is given back to root once it is open, checked
//   and marked;
// - elsewhere a birth time after the make tells the two apart, where the
//   file system keeps one;
// - where no one else may rename names there, nothing can be swapped in;
// - else the run accepts what a swap could not use against it. Moving a
//   directory into the name takes write permission on the set's
//   directory, and moving one in from another directory takes write
//   permission on the directory moved; so whoever can swap could remove
//   or rename that directory themselves. A directory of this user's that
//   is empty, has two links and the mode the run made its folder with
//   holds nothing such a swap could make the run change or lose.
#define LOG_TAG "block2"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/os/os_own_file.h"

#ifndef SECBIT_NO_SETUID_FIXUP
#define SECBIT_NO_SETUID_FIXUP (1 << 2)
#endif

namespace {

constexpr int kTries = 8;      // folders made before the run gives up
constexpr uint32_t kTokenLow = 0x80000000u;

// A user id in the upper half of the 32-bit range, which accounts and
// the id maps of containers leave alone, and never the invalid -1.
bool random_owner(uid_t* out) {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
  *out = static_cast<uid_t>(kTokenLow | (r % 0x7ffffffeu));
  return true;
}

// The thread's file-system user id. The raw call changes this thread's
// credentials only: the C library would change every thread's.
uid_t set_fsuid(uid_t uid) { return static_cast<uid_t>(syscall(SYS_setfsuid, uid)); }

// The process's file-creation mask as the kernel shows it: umask() cannot
// read it without setting it, which would race with the run's other
// threads making files.
bool read_umask(mode_t* out) {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  unsigned mask = 0;
  while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "Umask: %o", &mask) == 1;
  fclose(f);
  *out = static_cast<mode_t>(mask & 0777);
  return found;
}

// Whether mode is what mkdirat(0700) gives in a directory of mode dir:
// 0700 less the umask, and setgid only where the directory passes it on
// (some mounts do not).
bool made_mode(mode_t mode, mode_t dir) {
  if ((mode & S_ISGID) && !(dir & S_ISGID)) return false;
  mode_t mask = 0;
  const mode_t want = read_umask(&mask) ? 0700 & ~mask : mode & 0700;
  return (mode & 07777 & ~S_ISGID) == want;
}

// Born at or after t0: a directory renamed into the name was born before
// the run asked for its own.
bool born_since(const struct statx& sx, const struct timespec& t0) {
  const auto& b = sx.stx_btime;
  if (b.tv_sec != t0.tv_sec) return b.tv_sec > t0.tv_sec;
  return b.tv_nsec == 0 || b.tv_nsec >= static_cast<uint32_t>(t0.tv_nsec);
}

// How a folder just made in the directory of status dir (as the id's when
// proven) is told from a directory put under its name, with now the
// status of what the name leads to.
int32_t told_by(const struct stat& dir, bool proven, const struct statx& now) {
  if (proven) return SMIF_EWF_TOLD_OWNER;
  if (now.stx_mask & STATX_BTIME) return SMIF_EWF_TOLD_BIRTH;
  return os_own_dir_fault(dir) == nullptr ? SMIF_EWF_TOLD_ALONE : SMIF_EWF_TOLD_CHECKS;
}

// Why now, what fd leads to, is not the directory made (status made,
// owned by owner) as told says, or null when it is.
const char* made_fault(int fd, const struct statx& made, const struct statx& now, uid_t owner, int32_t told,
                       const struct timespec& t0) {
  if (now.stx_dev_major != made.stx_dev_major || now.stx_dev_minor != made.stx_dev_minor ||
      now.stx_ino != made.stx_ino || !S_ISDIR(now.stx_mode))
    return "was replaced by another";
  if (now.stx_uid != owner) return "was replaced by a directory of another owner";
  // A directory some file systems count one link for.
  if (now.stx_nlink > 2) return "was replaced by a directory with more than two links";
  if (!smif_ewf_dir_empty(fd)) return "was replaced by a directory that is not empty";
  if (told == SMIF_EWF_TOLD_BIRTH && !born_since(now, t0))
    return "was replaced by a directory born before this run made its folder";
  return nullptr;
}

// Gives the folder held by fd (owned by an id no account has) to this
// user. 0, or -1 with errno.
int take_back(int fd) { return fchown(fd, geteuid(), static_cast<gid_t>(-1)); }

// What mkdirat just made under name (owned by owner), if it is still what
// the name leads to: 0 with *out the open, locked and marked directory,
// given to this user; 1 when what is there is no longer it (left alone,
// *why says how); 2 when it is this user's but others may write it; -1
// with errno. What was held and fails later is removed.
int hold_made(smif_ewf_stage* s, const std::string& name, const struct timespec& t0, uid_t owner, bool proven,
              int* out, const char** why) {
  struct statx made, now;
  *why = "was taken away";
  if (statx(s->dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &made) != 0) return 1;
  const int fd = openat(s->dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat dir;
  const bool looked =
      statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &now) == 0 && fstat(s->dirfd, &dir) == 0;
  if (looked) s->told = told_by(dir, proven, now);
  *why = looked ? made_fault(fd, made, now, owner, s->told, t0) : "could not be examined";
  // Held from here: no run clearing folders takes it while it is locked,
  // and one that took it before the lock has removed it from its name.
  if (!*why && flock(fd, LOCK_EX | LOCK_NB) != 0) *why = "is held by another run";
  if (!*why && !smif_ewf_folder_held(s->dirfd, name, fd)) *why = "was taken away";
  if (*why) {
    close(fd);
    return 1;
  }
  const std::string shown = s->dir + name;
  // Removed from under the run after all (by a run of another user's
  // clearing what killed runs left, without a lock): as taken away.
  // Anything else fails the run, and what was held goes.
  const auto failed = [&](int rc) {
    const int e = errno;
    if (rc < 0 && e == ENOENT) {
      close(fd);
      *why = "was taken away";
      return 1;
    }
    smif_ewf_run_remove(s->dirfd, name, fd, s->leaf, shown);
    close(fd);
    errno = e;
    return rc;
  };
  // Marked while it is still the id's: a run killed before it is taken
  // back leaves a folder only root's runs can have made, which the next
  // one removes.
  if (proven && (smif_ewf_mark_write(s, fd) != 0 || take_back(fd) != 0)) return failed(-1);
  // A directory of this user's whose mode no file system gave a folder just
  // made is left untouched.
  const bool as_made = s->told != SMIF_EWF_TOLD_CHECKS || made_mode(now.stx_mode, dir.st_mode);
  if (!as_made && !(now.stx_mode & (S_IWGRP | S_IWOTH))) {
    close(fd);
    *why = "was replaced by a directory of another mode";
    return 1;
  }
  // Exactly 0700 whatever the umask, and setgid where it inherited the bit:
  // the image's files then get the group a file made in the set's
  // directory gets. A file system that keeps no modes of its own may show
  // others' write bits all the same, and others could then add names in it.
  // Left as made when it is so already: a chmod by one who is not of the
  // folder's group (root in a user namespace that does not map it) drops
  // the setgid bit.
  struct stat after;
  const mode_t want = 0700 | (now.stx_mode & S_ISGID);
  if ((now.stx_mode & 07777) != want) (void)fchmod(fd, want);
  if (fstat(fd, &after) != 0 || (after.st_mode & (S_IWGRP | S_IWOTH))) return failed(2);
  if (!as_made) {
    // Others' write bits that a chmod takes away were no file system's:
    // the directory keeps the mode it had.
    (void)fchmod(fd, now.stx_mode & 07777);
    close(fd);
    *why = "was replaced by a directory of another mode";
    return 1;
  }
  if (!proven && smif_ewf_mark_write(s, fd) != 0) return failed(-1);
  // Still under its name once marked: the name is what the user is shown
  // and what later runs find.
  if (!smif_ewf_folder_held(s->dirfd, name, fd)) {
    close(fd);
    *why = "was taken away";
    return 1;
  }
  *out = fd;
  return 0;
}

}  // namespace

bool smif_ewf_token_owner(uid_t uid) { return uid >= kTokenLow && uid != static_cast<uid_t>(-1); }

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

int smif_ewf_run_make(smif_ewf_stage* s, std::string* why) {
  int replaced = 0;
  why->clear();
  for (int turn = 0; turn < 100 && replaced < kTries; ++turn) {
    std::string suffix;
    if (!smif_ewf_random_suffix(&suffix)) return -1;
    const std::string name = smif_ewf_stage_prefix(s->leaf) + suffix;
    struct timespec t0;
    clock_gettime(CLOCK_REALTIME_COARSE, &t0);
    uid_t owner = 0;
    const int made = smif_ewf_mkdir_owned(s->dirfd, name.c_str(), &owner);
    if (made < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    int fd = -1;
    const char* fault = nullptr;
    const int rc = hold_made(s, name, t0, owner, made == 0, &fd, &fault);
    if (rc < 0) return -1;
    if (rc == 2) return 1;
    if (rc == 1) {
      // Taken away or replaced: whatever the name holds now, and wherever
      // the one made went, is left as it is.
      LOG_VERB("[%s] %s as it was made: another is made\n", smif_ewf_path_shown(s->dir + name).c_str(), fault);
      *why = fault;
      s->replaced.push_back(name);
      ++replaced;
      continue;
    }
    s->stagefd = fd;
    s->stage = name;
    s->rec = smif_ewf_record{};
    return 0;
  }
  if (replaced < kTries) {
    errno = EAGAIN;
    return -1;
  }
  return 2;
}

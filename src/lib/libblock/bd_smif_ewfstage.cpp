// A new EWF image, written in a directory of the run's own and moved to its
// names once whole.
//
// The library opens each segment by name when it starts it (truncating,
// following a link) and again at its close. In the set's directory the
// owner of that directory, or anyone who may write it when it is not
// sticky, could put a link under a name between two of those opens; in a
// directory this run made itself, mode 0700, no one else can. The library
// is handed that directory as /proc/self/fd/N, so a directory above it
// being renamed cannot lead it elsewhere either.
//
// The run's directory is named ".<name>.zqdd-XXXXXX" and held locked
// (flock) while the run lives: one that is not locked was left by a run
// that was killed, and holds no image a reader takes as whole (the library
// never closed it), so the next run for the same set clears it.
#define LOG_TAG "block2"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr int kTries = 100;

std::string stage_prefix(const smif_ewf_stage* s) { return "." + s->leaf + ".E01.zqdd-"; }

std::string segment_leaf(const smif_ewf_stage* s, int n) {
  char name[4096];
  return smif_ewf_segment_name(s->leaf.c_str(), n, name, sizeof name) == 0 ? name : "";
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory named name in dirfd, opened without following a link, when
// it is one of this user's run directories: this user's, and no one else
// may write it (made 0700; a file system that keeps no modes of its own may
// show 0755). -1; *open_to_others then tells a directory of this user's
// that others may write (a file system mounted for all).
int open_run_dir(int dirfd, const char* name, bool* open_to_others = nullptr) {
  if (open_to_others) *open_to_others = false;
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    if (open_to_others) *open_to_others = st.st_uid == geteuid();
    close(fd);
    return -1;
  }
  return fd;
}

// Removes the segments of leaf in the run directory fd (and nothing else).
void remove_segments(int fd, const std::string& leaf) {
  DIR* d = fdopendir(dup(fd));
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() == leaf.size() + 4 && name.compare(0, leaf.size() + 1, leaf + ".") == 0)
      names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) unlinkat(fd, name.c_str(), 0);
}

// Clears the run directories of this set that no living run holds.
void clear_left(smif_ewf_stage* s) {
  // The walk's descriptor only leads there; a listing needs one to read.
  const int list = openat(s->dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list >= 0 ? fdopendir(list) : nullptr;
  if (!d) {
    if (list >= 0) close(list);
    return;
  }
  const std::string prefix = stage_prefix(s);
  std::vector<std::string> found;
  while (const dirent* e = readdir(d))
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : found) {
    const int fd = open_run_dir(s->dirfd, name.c_str());
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_segments(fd, s->leaf);
      if (unlinkat(s->dirfd, name.c_str(), AT_REMOVEDIR) == 0)
        LOG_INFO("[%s%s] left by a run that was killed: removed\n", s->dir.c_str(), name.c_str());
    }
    close(fd);
  }
}

// Twelve hexadecimal digits no one else can guess (a name taken before us
// in a directory others write would stop the run). False with errno.
bool random_suffix(std::string* out) {
  uint8_t rnd[6];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return false;
  char text[16];
  snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
  *out = text;
  return true;
}

// Makes the run's own directory, locked, still under its name. 0; 1 when
// the file system gives it modes that let others write it; -1.
int make_run_dir(smif_ewf_stage* s) {
  for (int turn = 0; turn < kTries; ++turn) {
    std::string suffix;
    if (!random_suffix(&suffix)) return -1;
    const std::string name = stage_prefix(s) + suffix;
    if (mkdirat(s->dirfd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    bool open_to_others = false;
    const int fd = open_run_dir(s->dirfd, name.c_str(), &open_to_others);
    if (fd < 0) {
      // Made and unusable (or no longer the one made): it goes, empty.
      unlinkat(s->dirfd, name.c_str(), AT_REMOVEDIR);
      if (open_to_others) return 1;
      continue;
    }
    struct stat held, now;
    // Another run clearing what killed runs left may take the directory
    // between its making and its lock: then it is not under its name.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
        fstatat(s->dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now)) {
      s->stagefd = fd;
      s->stage = name;
      return 0;
    }
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// Moves segment n from one directory to the other, never over a name that
// is there. 0, or -1 with errno (EEXIST: the name is taken).
int move_segment(int from, int to, const std::string& name) {
  if (renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a new link fails on a name that is
  // there just the same.
  if (linkat(from, name.c_str(), to, name.c_str(), 0) != 0) return -1;
  return unlinkat(from, name.c_str(), 0);
}

// Removes the older set's parts, each only while it is still the file
// found. 0, or -1 with errno.
int remove_old(int dirfd, const std::vector<smif_ewf_part>& old) {
  for (const smif_ewf_part& p : old) {
    struct stat st;
    if (fstatat(dirfd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    if (st.st_dev != p.dev || st.st_ino != p.ino) continue;  // not the file examined: kept
    if (unlinkat(dirfd, p.name.c_str(), 0) != 0 && errno != ENOENT) return -1;
    LOG_VERB("[%s] of the older image removed\n", p.name.c_str());
  }
  return 0;
}

// Removes the run's directory when it is still under its name (it is
// empty by then, or it stays).
void remove_run_dir(const smif_ewf_stage* s) {
  struct stat held, now;
  if (fstat(s->stagefd, &held) != 0 || fstatat(s->dirfd, s->stage.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(held, now))
    return;
  if (unlinkat(s->dirfd, s->stage.c_str(), AT_REMOVEDIR) != 0)
    LOG_WARN("[%s%s] not removed: %s\n", s->dir.c_str(), s->stage.c_str(), strerror(errno));
}

}  // namespace

int smif_ewf_dir_pin_path(int dirfd, char* out, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", dirfd);
  struct stat via, dir;
  if (stat(path, &via) != 0 || fstat(dirfd, &dir) != 0) return -1;
  if (!S_ISDIR(via.st_mode) || !same_file(via, dir)) return -1;
  return str_safecopy(out, size, path) == 0 ? 0 : -1;
}

int smif_ewf_stage_open(smif_ewf_stage* s, const char* base, char* kept, size_t size) {
  try {
    const std::string dir = smif_ewf_dir_of(base, &s->leaf);
    s->base = base;
    s->dir = strchr(base, '/') ? dir + (dir == "/" ? "" : "/") : "";
    // Missing directories are made, as for any output.
    const int walked = smif_ewf_dir_walk(base, 1, &s->dirfd, kept, size);
    if (walked != 0) return walked;
    clear_left(s);
    const int made = make_run_dir(s);
    if (made < 0) return -1;
    if (made > 0) {
      str_safecopy_trunc(
          kept, size,
          (std::string("[") + base + ".E01] is not written: [" + dir +
           "] gives new folders modes that let other users write them (a file system mounted for "
           "all), so the image's files cannot be kept from them while they are written\n"
           "write the image where only you can write, then move its files there")
              .c_str());
      return 3;
    }
    char pin[64];
    const bool pinned = smif_ewf_dir_pin_path(s->stagefd, pin, sizeof pin) == 0;
    const std::string fault = smif_ewf_dir_refusal(s->dirfd, base, pinned);
    if (!fault.empty()) {
      str_safecopy_trunc(kept, size, fault.c_str());
      smif_ewf_stage_discard(s);
      return 3;
    }
    // Without /proc (only where no one else may rename the run's
    // directory) the library takes the path.
    s->lib_dir = pinned ? std::string(pin) + "/" : s->dir + s->stage + "/";
    s->lib_base = s->lib_dir + s->leaf;
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int smif_ewf_stage_count(const smif_ewf_stage* s) {
  if (s->stagefd < 0) return 0;
  int n = 0;
  struct stat st;
  // A name past the format's last segment is empty, and ends the count.
  for (std::string name; !(name = segment_leaf(s, n + 1)).empty(); ++n)
    if (fstatat(s->stagefd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
  return n;
}

int smif_ewf_stage_publish(smif_ewf_stage* s, char* kept, size_t size) {
  try {
    const int count = smif_ewf_stage_count(s);
    if (count == 0) {
      errno = ENOENT;
      return -1;
    }
    // Every name the image takes, and the one after (a reader would take
    // it as well), holds nothing or the older set's own.
    std::vector<smif_ewf_part> old;
    const int rc = smif_ewf_set_scan(s->dirfd, s->base.c_str(), count + 1, &old, kept, size);
    if (rc != 0) return rc;
    if (remove_old(s->dirfd, old) != 0) return -1;
    // The first name last: until it is there no reader takes a set.
    for (int n = count; n >= 1; --n) {
      const std::string name = segment_leaf(s, n);
      if (move_segment(s->stagefd, s->dirfd, name) == 0) continue;
      const int e = errno;
      // Those moved go back: the image stays whole in one place.
      for (int back = n + 1; back <= count; ++back) move_segment(s->dirfd, s->stagefd, segment_leaf(s, back));
      errno = e;
      if (e != EEXIST) return -1;
      smif_ewf_segment_name(s->base.c_str(), n, kept, size);
      return 4;
    }
    remove_run_dir(s);
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int smif_ewf_stage_keep(smif_ewf_stage* s) {
  if (s->stagefd < 0) return -1;
  for (int turn = 0; turn < kTries; ++turn) {
    std::string suffix;
    if (!random_suffix(&suffix)) return -1;
    const std::string name = s->leaf + ".E01.whole-" + suffix;
    if (renameat2(s->dirfd, s->stage.c_str(), s->dirfd, name.c_str(), RENAME_NOREPLACE) == 0) {
      s->stage = name;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

std::string smif_ewf_stage_path(const smif_ewf_stage* s) {
  try {
    return s->dir + s->stage;
  } catch (const std::bad_alloc&) {
    return "";
  }
}

void smif_ewf_stage_discard(smif_ewf_stage* s) {
  if (s->stagefd < 0) return;
  remove_segments(s->stagefd, s->leaf);
  remove_run_dir(s);
  close(s->stagefd);
  s->stagefd = -1;
}

void smif_ewf_stage_release(smif_ewf_stage* s) {
  for (int* fd : {&s->stagefd, &s->dirfd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

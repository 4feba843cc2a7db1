// The names of a new EWF image, made by the run ahead of the library.
//
// The library opens each segment by name when it starts it (truncating,
// following a link), and again by name at its close. A name this run made
// itself with O_EXCL, inside a directory where no one else can move a file
// of this user's away, holds this run's file until the run lets it go;
// handed the directory as /proc/self/fd/N, the library cannot be led
// elsewhere by a directory above it being swapped either.
//
// The library starts a segment only to write a chunk that the one before
// has no room for, and it writes its file header at once: with the image
// handed over no more than a chunk at a time, one name made beyond the
// last segment begun is the next the library can reach, and its close
// (which writes the last part of a chunk and the closing sections) one
// more.
#define LOG_TAG "block2"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/string/str_safe.h"

namespace {

// The name of segment seg inside the directory ("x.E02"); false when the
// set has no such segment.
bool leaf_name(const smif_ewf_names* n, int seg, char* out, size_t size) {
  const char* slash = strrchr(n->base.c_str(), '/');
  return smif_ewf_segment_name(slash ? slash + 1 : n->base.c_str(), seg, out, size) == 0;
}

void drop_first_ahead(smif_ewf_names* n) {
  close(n->ahead[0]);
  for (int i = 1; i < smif_ewf_names::kAheadMax; ++i) n->ahead[i - 1] = n->ahead[i];
  n->ahead[smif_ewf_names::kAheadMax - 1] = -1;
}

// Removes name when it still holds the empty file this run made (fd).
void remove_unused(const smif_ewf_names* n, const char* name, int fd) {
  struct stat made, now;
  if (fstat(fd, &made) != 0 || made.st_size != 0) return;
  if (fstatat(n->dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev != made.st_dev || now.st_ino != made.st_ino) return;
  if (unlinkat(n->dirfd, name, 0) == 0) LOG_DBG("[%s] made ahead and not used: removed\n", name);
}

}  // namespace

int smif_ewf_dir_pin_path(int dirfd, char* out, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", dirfd);
  struct stat via, dir;
  if (stat(path, &via) != 0 || fstat(dirfd, &dir) != 0) return -1;
  if (!S_ISDIR(via.st_mode) || via.st_dev != dir.st_dev || via.st_ino != dir.st_ino) return -1;
  return str_safecopy(out, size, path) == 0 ? 0 : -1;
}

int smif_ewf_names_ahead(smif_ewf_names* n, int margin, char* kept, size_t size) {
  if (n->dirfd < 0) return 0;
  while (n->made > n->used) {
    struct stat st;
    if (fstat(n->ahead[0], &st) != 0) return -1;
    if (st.st_size == 0) break;
    drop_first_ahead(n);
    ++n->used;
  }
  margin = margin < smif_ewf_names::kAheadMax ? margin : smif_ewf_names::kAheadMax;
  while (n->made < n->used + margin) {
    char name[4096];
    if (!leaf_name(n, n->made + 1, name, sizeof name)) return 0;  // the library cannot go further either
    const int fd = openat(n->dirfd, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      smif_ewf_segment_name(n->base.c_str(), n->made + 1, kept, size);
      return 4;
    }
    n->ahead[n->made - n->used] = fd;
    ++n->made;
  }
  return 0;
}

int smif_ewf_names_pin(smif_ewf_names* n) {
  char path[64];
  n->pin = fcntl(n->dirfd, F_DUPFD_CLOEXEC, 3);
  if (n->pin < 0 || smif_ewf_dir_pin_path(n->pin, path, sizeof path) != 0) {
    if (n->pin >= 0) close(n->pin);
    n->pin = -1;
    return -1;
  }
  // Made now, so that a cut needs no new descriptor (there may be none
  // left by then).
  n->stand_in = eventfd(0, EFD_CLOEXEC);
  if (n->stand_in < 0) {
    close(n->pin);
    n->pin = -1;
    return -1;
  }
  const char* slash = strrchr(n->base.c_str(), '/');
  n->lib_dir = std::string(path) + "/";
  n->lib_base = n->lib_dir + (slash ? slash + 1 : n->base.c_str());
  return 0;
}

void smif_ewf_names_cut(smif_ewf_names* n) {
  if (n->pin < 0) return;
  // The number stays taken, by something that is no directory, so that
  // no descriptor opened later can take the path's place.
  for (int turn = 0; turn < 100; ++turn) {
    if (dup3(n->stand_in, n->pin, O_CLOEXEC) == n->pin) return;
    if (errno != EBUSY && errno != EINTR) break;
  }
  LOG_ERR("the image's directory could not be let go: %s\n", strerror(errno));
}

void smif_ewf_names_release(smif_ewf_names* n) {
  for (int seg = n->used + 1; seg <= n->made; ++seg) {
    char name[4096];
    // The first name is the image's whatever the library did with it.
    if (seg > 1 && leaf_name(n, seg, name, sizeof name)) remove_unused(n, name, n->ahead[0]);
    drop_first_ahead(n);
  }
  for (int* fd : {&n->pin, &n->stand_in, &n->dirfd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  n->used = n->made = 0;
}

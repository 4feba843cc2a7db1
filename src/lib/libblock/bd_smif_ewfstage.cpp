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
// The run's directory is named ".<name>.zqdd-XXXXXXXXXXXX", marked as this run's
// and held locked (flock) while the run lives; its record tells a later
// run what became of the image (bd_smif_ewfrun.cpp, bd_smif_ewfleft.cpp).
#define LOG_TAG "block2"

#include <fcntl.h>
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
#include "libpal/os/os_dir_undo.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_safe.h"

namespace {

std::string segment_leaf(const smif_ewf_stage* s, int n) {
  char name[4096];
  return smif_ewf_segment_name(s->leaf.c_str(), n, name, sizeof name) == 0 ? name : "";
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

int smif_ewf_stage_fits(const char* base, std::string* shown, long* most) {
  try {
    std::string leaf;
    const std::string dir = smif_ewf_dir_of(base, &leaf);
    *shown = (strchr(base, '/') ? dir + (dir == "/" ? "" : "/") : "") + smif_ewf_stage_prefix(leaf) +
             std::string(kSuffixDigits, 'X');
    *most = os_name_max(dir.c_str());
    return os_path_fits(shown->c_str());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

namespace {

int stage_open(smif_ewf_stage* s, const char* base, char* kept, size_t size) {
  try {
    const std::string dir = smif_ewf_dir_of(base, &s->leaf);
    s->base = base;
    s->dir = strchr(base, '/') ? dir + (dir == "/" ? "" : "/") : "";
    // Missing directories are made, as for any output.
    s->made_dirs = os_missing_parents(base);
    const int walked = smif_ewf_dir_walk(base, 1, &s->dirfd, kept, size);
    if (walked != 0) return walked;
    std::string why;
    const int made = smif_ewf_run_make(s, &why);
    const int made_errno = errno;
    // After the make: how this run tells its folder apart says which
    // folders of killed runs it may take for what they seem.
    smif_ewf_clear_left(s);
    errno = made_errno;
    if (made < 0) return -1;
    if (made > 0) {
      // Why no folder of the run's own could be had there, and what to do.
      const std::string text =
          made == 1 ? "[" + dir +
                          "] gives new folders modes that let other users write them (a file system mounted for "
                          "all), so the image's files cannot be kept from them while they are written" +
                          smif_ewf_advice("write the image where only you can write, then move its files there")
                    : "each folder this run made for it in [" + dir + "] was taken away or replaced before it could "
                          "be used (the last " + why + "), so someone who may rename files there is in the way" +
                          smif_ewf_advice("write the image into a directory of your own, then move its files there");
      smif_ewf_keep(kept, size, std::string("[") + base + ".E01] is not written: " + text);
      return 3;
    }
    char pin[64];
    const bool pinned = smif_ewf_dir_pin_path(s->stagefd, pin, sizeof pin) == 0;
    const std::string fault = smif_ewf_dir_refusal(s->dirfd, base, pinned);
    if (!fault.empty()) {
      smif_ewf_keep(kept, size, fault);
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

}  // namespace

int smif_ewf_stage_open(smif_ewf_stage* s, const char* base, char* kept, size_t size) {
  const int rc = stage_open(s, base, kept, size);
  if (rc != 0) {
    os_rmdirs_made(s->made_dirs);
    s->made_dirs.clear();
  }
  return rc;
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

int smif_ewf_stage_closing(smif_ewf_stage* s) {
  s->rec = smif_ewf_record{};
  s->rec.phase = SMIF_EWF_CLOSING;
  return smif_ewf_record_write(s->stagefd, s->rec);
}

int smif_ewf_stage_publish(smif_ewf_stage* s, char* kept, size_t size) {
  try {
    const int count = smif_ewf_stage_count(s);
    if (count == 0) {
      errno = ENOENT;
      return -1;
    }
    smif_ewf_record& r = s->rec;
    r.made.clear();
    for (int n = 1; n <= count; ++n) {
      struct stat st;
      const std::string name = segment_leaf(s, n);
      if (fstatat(s->stagefd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
      r.made.push_back({name, st.st_dev, st.st_ino});
    }
    r.phase = SMIF_EWF_CLOSED;
    if (smif_ewf_record_write(s->stagefd, r) != 0) return -1;
    // Every name the image takes, and the one after (a reader would take
    // it as well), holds nothing or the older set's own.
    std::vector<smif_ewf_part> old;
    const int rc = smif_ewf_set_scan(s->dirfd, s->base.c_str(), count + 1, &old, kept, size);
    if (rc != 0) return rc;
    r.old = old;
    r.phase = SMIF_EWF_FINISHING;
    if (smif_ewf_record_write(s->stagefd, r) != 0) {
      r.phase = SMIF_EWF_CLOSED;
      return -1;
    }
    std::string at;
    const std::string shown = s->dir + s->stage;
    if (smif_ewf_finish_forward(s->dirfd, s->stagefd, &r, &at, shown) == 0) {
      // A folder still holding an older part was said already, as moved
      // away was: the rest is said here.
      if (smif_ewf_run_remove(s->dirfd, s->stage, s->stagefd, s->leaf, shown) == 0 || errno == ENOTEMPTY)
        return 0;
      if (errno != ESTALE) {
        smif_ewf_tell("warning: [%s] could not be removed (%s): the next run for [%s.E01] removes it\n",
                      shown.c_str(), strerror(errno), s->base.c_str());
        return 0;
      }
      bool moved = false;
      const std::string where = smif_ewf_folder_where(s->dirfd, s->dir, s->stage, s->stagefd, &moved);
      smif_ewf_tell("warning: the run's folder is left empty: %s\n", smif_ewf_moved_text(where).c_str());
      return 0;
    }
    const int e = errno;
    smif_ewf_keep(kept, size, s->dir + at);
    // Taken back, the image is whole in the folder again and the older set
    // under its names; else the record says where each part lies. A take
    // back that moved every file back but could not record it leaves a
    // finish that moved nothing, which later runs keep as it is.
    const bool back = smif_ewf_finish_back(s->dirfd, s->stagefd, &r) == 0;
    if (!back && !smif_ewf_finish_begun(s->dirfd, s->stagefd, r)) r.phase = SMIF_EWF_CLOSED;
    errno = e;
    return back && e == EEXIST ? 4 : -1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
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
  smif_ewf_run_remove(s->dirfd, s->stage, s->stagefd, s->leaf, s->dir + s->stage);
  close(s->stagefd);
  s->stagefd = -1;
  os_rmdirs_made(s->made_dirs);
  s->made_dirs.clear();
}

void smif_ewf_stage_release(smif_ewf_stage* s) {
  for (int* fd : {&s->stagefd, &s->dirfd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

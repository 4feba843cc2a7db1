/*
 * Lists directories through an os_dir handle. os_opendir resolves the path and keeps a stream, a
 * descriptor and that directory's device for mount detection. os_readdir then returns the matching
 * names one at a time in a single reused os_dirent that fill_entry fills from lstat. os_ldirent
 * builds the same entry for one path, and os_dir_prune lists with it and deletes the files that
 * sort first.
 */
#include "libpal/os/os_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_var.h"

// pos counts readdir results since the stream was opened, names the pattern skipped included, so
// it is a stream position and not a count of returned entries.
struct os_dir {
  DIR* stream;
  uint32_t options;
  int fd;
  char* pattern;
  os_dirent entry;
  char* path;
  uint64_t dev;
  int64_t pos;
};

namespace {
bool name_matches(const char* pattern, const char* name) {
  return !pattern || pl_glob_match_any(name, pattern);
}

std::string join(const char* dir, const char* name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  return p + name;
}

// A regular file whose allocated blocks (512 bytes each) fall short of its size counts as sparse:
// a 1 MiB file with 8 blocks holds 4096 bytes and is marked.
bool is_sparse(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size; }

// Fills type, link and marks of an entry from its lstat.
void fill_entry(const std::string& full, const char* dir, const struct stat& st, uint32_t options,
                uint64_t dir_dev, os_dirent* e) {
  os_file_stat_from_sys(&st, &e->st);
  uint32_t type = get_file_type(st.st_mode, dir, e->name);
  if (S_ISLNK(st.st_mode)) {
    const ssize_t n = (options & OS_DIR_ABS_LINK) ? os_readlink_abs(full.c_str(), e->link, sizeof(e->link))
                                                  : os_readlink(full.c_str(), e->link, sizeof(e->link));
    if (n < 0) e->link[0] = '\0';
    struct stat target;
    // A link takes its target's type when the target can be stat'ed, else keeps the link's own
    // type (2); either way the link mark is added.
    if (stat(full.c_str(), &target) == 0) type = get_file_type(target.st_mode, dir, e->name);
    type |= OS_DIRENT_LINK;
  } else if (S_ISDIR(st.st_mode)) {
    // A directory on a device other than the listed directory's counts as a mount point and gets
    // "." as its link text.
    if ((options & OS_DIR_MOUNT) && st.st_dev != dir_dev) {
      type |= OS_DIRENT_LINK;
      str_safecopy(e->link, sizeof(e->link), ".");
    }
    if (options & OS_DIR_SUBDIR) {
      const int rc = os_dir_is_has_subdir(full.c_str());
      if (rc < 0) PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "os_dir_is_has_subdir [%s] err: ", full.c_str());
      if (rc == 1) type |= OS_DIRENT_SUBDIR;
    }
  } else if (is_sparse(st)) {
    type |= OS_DIRENT_SPARSE;
  }
  e->st.type = type;
}
}  // namespace

uint32_t get_file_type(uint32_t mode, const char* dir, const char* item) {
  if (S_ISDIR(mode)) return 1;
  if (S_ISREG(mode) || S_ISLNK(mode)) return 2;
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) return 3;
  // An unrecognised mode is logged and then treated as a regular file (2).
  LOG_ERR("dir=[%s] item=[%s] unrecognized mode 0x%x", dir ? dir : "", item ? item : "", mode);
  return 2;
}

os_dir* os_opendir(const char* path, const char* pattern, uint32_t options) {
  CHK_ASSERT(path, nullptr);
  char real[4096];
  os_realpath_link(path, real, sizeof(real));
  DIR* stream = opendir(real);
  if (!stream) return nullptr;
  struct stat st;
  const int fd = open(real, O_RDONLY | O_DIRECTORY);
  auto* d = static_cast<os_dir*>(os_zalloc(sizeof(os_dir)));
  // Any failure after opendir undoes everything made so far. errno is saved first, so that close,
  // closedir and free cannot replace the cause of the failure.
  if (fd < 0 || fstat(fd, &st) != 0 || !d) {
    const int eno = errno;
    if (fd >= 0) close(fd);
    closedir(stream);
    os_free(d);
    errno = eno;
    return nullptr;
  }
  d->stream = stream;
  d->fd = fd;
  d->options = options;
  d->dev = st.st_dev;
  d->path = os_strdup(real);
  d->pattern = pattern && *pattern ? os_strdup(pattern) : nullptr;
  return d;
}

os_dir* os_opendir_all(const char* path) { return os_opendir(path, nullptr, 0); }
os_dir* os_opendir_match(const char* path, const char* pattern) { return os_opendir(path, pattern, 0); }

os_dirent* os_readdir(os_dir* dir) {
  CHK_ASSERT(dir, nullptr);
  os_dirent* e = &dir->entry;
  // The previous entry's xattr text is freed here, so a returned entry stays valid only until the
  // next call.
  os_free(e->xattr);
  e->xattr = nullptr;
  e->link[0] = '\0';
  // errno is cleared so that a null return can be told apart: readdir leaves it at 0 at the end
  // and sets it on an error.
  errno = 0;
  struct dirent* de;
  while ((de = readdir(dir->stream)) != nullptr) {
    ++dir->pos;
    if (name_matches(dir->pattern, de->d_name)) break;
  }
  if (!de) return nullptr;
  // The entry is zeroed only after a match. At the end of the listing the previous entry is left
  // in place, minus its xattr and its link.
  memset(e, 0, sizeof(*e));
  str_safecopy_trunc(e->name, sizeof(e->name), de->d_name);
  const std::string full = join(dir->path, e->name);
  struct stat st;
  // An entry that vanished or cannot be lstat'ed is still returned, with its name and a zeroed
  // stat.
  if (lstat(full.c_str(), &st) != 0) {
    errno = 0;
    return e;
  }
  fill_entry(full, dir->path, st, dir->options, dir->dev, e);
  if (dir->options & OS_DIR_XATTR) e->xattr = os_get_file_xattr_info(full.c_str());
  errno = 0;
  return e;
}

int os_dir_seek(os_dir* dir, const char* path, int64_t position) {
  CHK_ASSERT(dir && position >= 0, -1);
  // Going backwards reopens the directory (at path if given, else at the handle's path) and
  // replays from 0; going forwards reads and discards. From pos 10, position 3 reopens the
  // directory and reads 3 entries.
  if (position < dir->pos) {
    DIR* fresh = opendir(path ? path : dir->path);
    if (!fresh) return -1;
    closedir(dir->stream);
    dir->stream = fresh;
    dir->pos = 0;
  }
  while (dir->pos < position) {
    if (!readdir(dir->stream)) return -1;
    ++dir->pos;
  }
  return 0;
}

int64_t os_dir_tell(const os_dir* dir) {
  CHK_ASSERT(dir, -1);
  return dir->pos;
}

void os_closedir(os_dir* dir) {
  if (!dir) return;
  os_free(dir->entry.xattr);
  if (dir->fd >= 0) close(dir->fd);
  if (dir->stream) closedir(dir->stream);
  os_free(dir->pattern);
  os_free(dir->path);
  os_free(dir);
}

const char* os_dir_get_path(const os_dir* dir) {
  CHK_ASSERT(dir, nullptr);
  return dir->path;
}

int os_ldirent(const char* path, uint32_t options, os_dirent* out) {
  CHK_ASSERT(path && out, -1);
  std::string p(path);
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  memset(out, 0, sizeof(*out));
  const size_t slash = p.find_last_of("/\\");
  str_safecopy_trunc(out->name, sizeof(out->name),
                     slash == std::string::npos ? p.c_str() : p.c_str() + slash + 1);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return -1;
  const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash ? slash : 1);
  // OS_DIR_MOUNT is masked off: with no listed directory to compare against, the entry's own
  // device is passed.
  fill_entry(p, dir.c_str(), st, options & ~OS_DIR_MOUNT, st.st_dev, out);
  return 0;
}

int os_dir_is_has_subdir(const char* path) {
  CHK_ASSERT(path, -1);
  DIR* d = opendir(path);
  if (!d) return -1;
  int found = 0;
  while (struct dirent* de = readdir(d)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = lstat(join(path, de->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      found = 1;
      break;
    }
  }
  closedir(d);
  return found;
}

int os_dir_prune(const char* dir, const char* pattern, int keep) {
  CHK_ASSERT(dir, -1);
  os_dir* d = os_opendir_match(dir, pattern);
  if (!d) return -1;
  std::vector<std::string> names;
  for (int i = 0; i < 10000000; ++i) {
    const os_dirent* e = os_readdir(d);
    if (!e) break;
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
    // Only regular files count: links, even to regular files, are left out, as are directories and
    // special files.
    if ((e->st.type & 0xFF) == 2 && !(e->st.type & OS_DIRENT_LINK) && S_ISREG(e->st.mode))
      names.push_back(e->name);
  }
  const std::string base = os_dir_get_path(d);
  os_closedir(d);
  if (keep < 0) keep = 0;
  if (names.size() <= static_cast<size_t>(keep)) return 0;
  // Names sort bytewise, and all but the last keep are unlinked; 5 files with keep 2 delete the 3
  // lowest. Unlink results are not checked, and 0 is returned.
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size() - static_cast<size_t>(keep); ++i)
    unlink(join(base.c_str(), names[i].c_str()).c_str());
  return 0;
}

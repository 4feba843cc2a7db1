/*
 * Path-level file helpers: thin wrappers over the POSIX name calls, whole-file reading, saving and
 * copying through stdio, UTF-8 byte order mark handling, and a removal that picks a file, or an
 * extended attribute, from a split list. Saving, copying and creating first make the parent
 * directories with os_mkdirs_parent and ignore its result. Results follow errno conventions: 0 or
 * -1 with errno, except where noted.
 */
#include "libpal/os/os_file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

// lstat means a symbolic link to a directory is unlinked, not rmdir'd; when lstat fails, unlink
// reports the error.
int os_remove(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return rmdir(path);
  return unlink(path);
}
int os_unlink(const char* path) { return unlink(path); }
int os_rmdir(const char* path) { return rmdir(path); }
int os_rename(const char* from, const char* to) { return rename(from, to); }

int os_rename2(const char* from, const char* to, int overwrite) {
  struct stat st;
  // Without overwrite, any existing entry at to, a dangling link included (lstat), gives EEXIST.
  if (!overwrite && lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to) == 0 ? 0 : -1;
}

int os_link(const char* from, const char* to) { return link(from, to); }
int os_symlink(const char* target, const char* link) { return symlink(target, link); }
int os_mknod(const char* path, uint32_t mode, uint64_t dev) {
  return mknod(path, mode, static_cast<dev_t>(dev));
}
int os_mkfifo(const char* path, uint32_t mode) { return mkfifo(path, mode); }
int os_chmod(const char* path, uint32_t mode) { return chmod(path, mode); }
int os_lchmod(const char* path, uint32_t mode) { return fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW); }
uint32_t os_umask(uint32_t mask) { return umask(mask); }
int os_chown(const char* path, uint32_t uid, uint32_t gid) { return chown(path, uid, gid); }
int os_lchown(const char* path, uint32_t uid, uint32_t gid) { return lchown(path, uid, gid); }
int os_access(const char* path, int mode) { return access(path, mode); }
int os_chdir(const char* path) { return chdir(path); }
char* os_getcwd(char* out, size_t size) { return getcwd(out, size); }
FILE* os_fopen(const char* path, const char* mode) { return fopen(path, mode); }
// share has no effect; this is plain fopen.
FILE* os_fopen2(const char* path, const char* mode, int share) {
  (void)share;
  return fopen(path, mode);
}

// A result equal to size could be a cut target with no room for the terminator, so it is refused.
// Example: size 8 and an 8-byte target give -1 with ENAMETOOLONG.
ssize_t os_readlink(const char* link, char* out, size_t size) {
  CHK_ASSERT(link && out && size, -1);
  const ssize_t n = readlink(link, out, size);
  if (n < 0) return -1;
  // readlink cuts a target that does not fit without a word: a cut target
  // names another file.
  if (static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  out[n] = '\0';
  return n;
}

ssize_t os_readlink2(const char* link, char* out, size_t size) { return os_readlink(link, out, size); }

// A relative target is joined to the link's directory without being normalised. Example: link
// "/a/b/l" with target "../t" gives "/a/b/../t"; a link name without '/' returns the target as it
// is.
ssize_t os_readlink_abs(const char* link, char* out, size_t size) {
  char target[4096];
  if (os_readlink(link, target, sizeof(target)) < 0) return -1;
  std::string whole = target;
  if (target[0] != '/') {
    const std::string dir(link);
    const size_t slash = dir.find_last_of('/');
    whole = (slash == std::string::npos ? "" : dir.substr(0, slash + 1)) + target;
  }
  if (whole.size() >= size) {
    out[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, whole.c_str(), whole.size() + 1);
  return static_cast<ssize_t>(whole.size());
}

char* os_realpath_link(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  struct stat st;
  // Any path that is not a readable link comes back as a copy of path.
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && os_readlink_abs(path, out, size) >= 0) return out;
  str_safecopy(out, size, path);
  return out;
}

char* os_realpath(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  char buf[PATH_MAX];
  // On failure out is an empty string but is still returned; errno comes from realpath.
  if (!realpath(path, buf)) {
    out[0] = '\0';
    return out;
  }
  str_safecopy(out, size, buf);
  return out;
}

int os_file_exists(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  // Links are followed: 1 for a non-directory, 0 for a directory, -1 when it is missing or path is
  // null.
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

int os_is_dir(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

void* os_file_read_all(const char* path, size_t* len, int add_nul) {
  CHK_ASSERT(path, nullptr);
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return nullptr;
  // The terminator counts in *len. Example: a 5-byte file with add_nul gives 6. At least one byte
  // is allocated, so an empty file still yields a non-null buffer from os_malloc.
  const size_t total = data.size() + (add_nul ? 1 : 0);
  auto* out = static_cast<char*>(os_malloc(total ? total : 1));
  if (!out) return nullptr;
  memcpy(out, data.data(), data.size());
  if (add_nul) out[data.size()] = '\0';
  if (len) *len = total;
  return out;
}

void* os_file_read_all_len(const char* path, size_t* len) { return os_file_read_all(path, len, 0); }
char* os_file_read_all_str(const char* path) {
  return static_cast<char*>(os_file_read_all(path, nullptr, 1));
}

char* os_cat(const char* path) { return static_cast<char*>(os_file_read_all(path, nullptr, 1)); }

int os_file_save_buf(const char* path, const void* buf, size_t len) {
  CHK_ASSERT(path && (buf || !len), -1);
  os_mkdirs_parent(path);
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  const bool ok = len == 0 || fwrite(buf, 1, len, f) == len;
  // fclose is checked as well, so a failed flush of buffered data reports -1; an existing file is
  // truncated, and len 0 leaves it empty.
  return fclose(f) == 0 && ok ? 0 : -1;
}

int os_file_save_str(const char* path, const char* text) {
  CHK_ASSERT(path && text, -1);
  return os_file_save_buf(path, text, strlen(text));
}

int os_file_copy(const char* from, const char* to) {
  CHK_ASSERT(from && to, -1);
  FILE* in = fopen(from, "rb");
  if (!in) return -1;
  std::string dst(to);
  // A destination ending in a separator takes the part of from after its last '/'. Example:
  // "/a/b.txt" to "out/" writes "out/b.txt".
  if (!dst.empty() && (dst.back() == '/' || dst.back() == '\\')) {
    const char* base = strrchr(from, '/');
    dst += base ? base + 1 : from;
  }
  os_mkdirs_parent(dst.c_str());
  FILE* out = fopen(dst.c_str(), "wb");
  if (!out) {
    fclose(in);
    return -1;
  }
  char buf[4096];
  size_t n;
  bool ok = true;
  while (ok && (n = fread(buf, 1, sizeof(buf), in)) > 0) ok = fwrite(buf, 1, n, out) == n;
  // A read error gives -1, but the partly written destination stays.
  ok = ok && !ferror(in);
  fclose(in);
  return fclose(out) == 0 && ok ? 0 : -1;
}

int os_file_create(const char* path) {
  CHK_ASSERT(path, -1);
  // An existing non-directory is left as it is, without being truncated; an existing directory is
  // refused with EACCES.
  const int e = os_file_exists(path);
  if (e == 1) return 0;
  if (e == 0) {
    errno = EACCES;
    return -1;
  }
  os_mkdirs_parent(path);
  const int fd = open(path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int os_file_touch(const char* path) {
  CHK_ASSERT(path, -1);
  os_file* f = os_file_open(path, OS_FILE_RDONLY);
  if (!f) return -1;
  os_file_times times{};
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Every entry of times.t gets the current second; os_file_set_times signals success with 1.
  for (auto& t : times.t) t.sec = now;
  const int rc = os_file_set_times(f, &times);
  const int eno = errno;
  os_file_close(f);
  errno = eno;
  return rc == 1 ? 0 : -1;
}

namespace {
constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
}

// The stream is read from where it stands but rewound to 0, so call this at the file's start. A
// file shorter than 3 bytes has its EOF flag cleared by clearerr before the rewind. After a return
// of 1 the stream stands just past the mark.
int os_file_bom_skip(FILE* stream) {
  CHK_ASSERT(stream, -1);
  unsigned char head[3];
  if (fread(head, 1, 3, stream) == 3 && memcmp(head, kBom, 3) == 0) return 1;
  clearerr(stream);
  return fseek(stream, 0, SEEK_SET) == 0 ? 0 : -1;
}

int os_file_bom_write(FILE* stream) {
  CHK_ASSERT(stream, -1);
  return fwrite(kBom, 1, 3, stream) == 3 ? 0 : -1;
}

int os_remove_stream(const char* list) {
  CHK_ASSERT(list, -1);
  const char* items[3] = {};
  // At most three items: the path, a kind, and an optional name.
  const int n = str_split_zz(list, items, 3, nullptr);
  if (n < 1) {
    os_set_verr(VERR_INVALID_PARAMETER);
    return -1;
  }
  if (n == 1) return os_remove(items[0]);
  if (strcmp(items[1], "S") == 0 || strcmp(items[1], "A") == 0) {
    os_set_verr(VERR_NOT_SUPPORTED);
    return -1;
  }
  if (strcmp(items[1], "X") != 0) {
    os_set_verr(VERR_INVALID_PARAMETER);
    return -1;
  }
  // "X" removes the extended attribute named by the third item, or the one named "" when no third
  // item is given.
  return os_removexattr(items[0], n == 3 ? items[2] : "") == 0 ? 0 : -1;
}

int os_remove_stream2(const char* path, int plain) {
  CHK_ASSERT(path, -1);
  return plain ? os_remove(path) : os_remove_stream(path);
}

int os_remove_or_rmdir(const char* path) {
  CHK_ASSERT(path, -1);
  if (os_remove(path) == 0) return 0;
  // Reached only when os_remove fails; rmdir's errno is the one reported.
  return rmdir(path);
}

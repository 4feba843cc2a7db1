#include "libpal/os/os_file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_safe.h"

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
  if (!overwrite && lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to) == 0 ? 0 : -1;
}

int os_link(const char* from, const char* to) { return link(from, to); }
int os_symlink(const char* target, const char* link) { return symlink(target, link); }
int os_chmod(const char* path, uint32_t mode) { return chmod(path, mode); }
int os_chown(const char* path, uint32_t uid, uint32_t gid) { return chown(path, uid, gid); }
int os_lchown(const char* path, uint32_t uid, uint32_t gid) { return lchown(path, uid, gid); }
int os_access(const char* path, int mode) { return access(path, mode); }
int os_chdir(const char* path) { return chdir(path); }
char* os_getcwd(char* out, size_t size) { return getcwd(out, size); }
FILE* os_fopen(const char* path, const char* mode) { return fopen(path, mode); }

ssize_t os_readlink(const char* link, char* out, size_t size) {
  CHK_ASSERT(link && out && size, -1);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return -1;
  out[n] = '\0';
  return n;
}

ssize_t os_readlink_abs(const char* link, char* out, size_t size) {
  char target[4096];
  if (os_readlink(link, target, sizeof(target)) < 0) return -1;
  if (target[0] == '/') {
    str_safecopy(out, size, target);
  } else {
    std::string dir(link);
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "" : dir.substr(0, slash + 1);
    str_sprintf_s(out, size, "%s%s", dir.c_str(), target);
  }
  return static_cast<ssize_t>(strlen(out));
}

char* os_realpath_link(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && os_readlink_abs(path, out, size) >= 0) return out;
  str_safecopy(out, size, path);
  return out;
}

char* os_realpath(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  char buf[PATH_MAX];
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
  const size_t total = data.size() + (add_nul ? 1 : 0);
  auto* out = static_cast<char*>(os_malloc(total ? total : 1));
  if (!out) return nullptr;
  memcpy(out, data.data(), data.size());
  if (add_nul) out[data.size()] = '\0';
  if (len) *len = total;
  return out;
}

char* os_cat(const char* path) { return static_cast<char*>(os_file_read_all(path, nullptr, 1)); }

int os_file_save_buf(const char* path, const void* buf, size_t len) {
  CHK_ASSERT(path && (buf || !len), -1);
  os_mkdirs_parent(path);
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  const bool ok = len == 0 || fwrite(buf, 1, len, f) == len;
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
  ok = ok && !ferror(in);
  fclose(in);
  return fclose(out) == 0 && ok ? 0 : -1;
}

int os_file_create(const char* path) {
  CHK_ASSERT(path, -1);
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

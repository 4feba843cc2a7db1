// Writing an ini configuration back to its file, and creating a missing one.
#define LOG_TAG "conf"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libconf/ini/ini_conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/os/os_dir.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_buf.h"
#include "libpal/vfile/zqfile_stream.h"

namespace {

constexpr mode_t kNewFileMode = 0644;

// Retries after EINTR and continues after a short write; an error or a zero-byte write gives
// false.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The file a save replaces: the target of a symbolic link, so that the link
// stays a link.
std::string save_target(const char* name) {
  struct stat sb;
  char real[PATH_MAX];
  // Resolving the link lets rename replace the file it points at, not the link; otherwise the name
  // is used as given.
  if (lstat(name, &sb) == 0 && S_ISLNK(sb.st_mode) && realpath(name, real)) return real;
  return name;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new temporary file beside target, open for writing; -1 on failure.
int open_temp(const std::string& target, mode_t mode, std::string* tmp) {
  static std::atomic<unsigned> counter{0};
  // Names are target.pid.counter.tmp; O_EXCL refuses an existing file, and only that case tries
  // the next counter, at most 100 times.
  for (int tries = 0; tries < 100; tries++) {
    *tmp = target + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
    int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int ini_conf_create_file(const char* name, uint32_t mode) {
  os_mkdirs_parent(name);
  // O_EXCL makes an existing file a failure (-1); fchmod follows because the mode given to open is
  // reduced by the umask.
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? mode : kNewFileMode);
  if (fd < 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "create [%s] err: ", name);
    return -1;
  }
  if (mode) fchmod(fd, mode);
  close(fd);
  return 0;
}

int ini_conf_save(void* state) {
  auto* c = static_cast<ini_conf*>(state);
  if (!c || !c->name) return -1;
  str_buf* text = str_buf_new();
  // The byte order mark is added here since ini_write_text leaves it out; the reading stream skips
  // it.
  if (!text || str_buf_add_str(text, "\xEF\xBB\xBF") != 0 || ini_write_text(c->d, text) != 0) {
    str_buf_free(text);
    return -1;
  }
  std::string target = save_target(c->name);
  struct stat old;
  bool exists = stat(target.c_str(), &old) == 0;
  if (!exists) os_mkdirs_parent(target.c_str());
  // An explicit mode wins, then the permission bits of the file being replaced, then kNewFileMode.
  mode_t mode = c->mode ? c->mode : exists ? (old.st_mode & 07777) : kNewFileMode;
  std::string tmp;
  int fd = open_temp(target, mode, &tmp);
  if (fd < 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "fopen [%s] err: ", c->name);
    str_buf_free(text);
    return -1;
  }
  // The replacement keeps the bits (and, for root, the owner) of the file.
  bool ok = (!exists && !c->mode) || fchmod(fd, mode) == 0;
  if (ok && exists && geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) {
    LOG_DBG("chown [%s] failed\n", tmp.c_str());
  }
  // fsync comes before rename so the new contents are on disk before they take the file's name.
  ok = ok && write_all(fd, text->data, text->len) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  str_buf_free(text);
  // rename replaces the target in one step, so on any failure the old file stays as it was and
  // only the temporary file is removed.
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "write [%s] err: ", tmp.c_str());
    unlink(tmp.c_str());
    return -1;
  }
  // Syncing the directory makes the rename itself durable; a failure here is ignored.
  sync_dir(dir_of(target));
  return 0;
}

int ini_conf_dump(void* state) {
  auto* c = static_cast<ini_conf*>(state);
  if (!c) return -1;
  ini_print(c->d, zq_stdout);
  zqfile_fflush(zq_stdout);
  return 0;
}

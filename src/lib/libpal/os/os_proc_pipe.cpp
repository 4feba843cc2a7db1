/*
 * Gives a local server and client a two-way channel over two FIFOs in a per-user directory under
 * /tmp. The server creates <name>_0 and <name>_1 with os_name_pipe_srv_open, then connects by
 * opening both. The client first checks that both exist as FIFOs owned by its own effective user.
 * Opening a FIFO blocks until its other end is opened, so both sides open the two files in the
 * same order. Reads and writes go straight to the descriptors, and closing leaves the FIFO files
 * in place for the next connection.
 */
#include "libpal/os/os_proc_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "libpal/env/malloc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

// A directory we made for ourselves: a real directory (not a link), ours,
// and closed to everyone else.
bool dir_is_private(const char* path) {
  struct stat st {};
  // lstat does not follow links, so a symlink put where the directory belongs fails S_ISDIR. Any
  // group or other permission bit fails the 077 test.
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Pipe names become file names in the directory: one plain component.
bool name_ok(const char* name) {
  // Rejects null, empty, any slash, . and .., so a name cannot step out of the pipe directory.
  return name && name[0] && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Makes the FIFO, or accepts an existing one only when it is a FIFO of ours.
bool make_fifo(const char* path) {
  if (mkfifo(path, 0600) == 0) return true;
  if (errno != EEXIST) {
    LOG_ERRNO("mkfifo [%s] error: ", path);
    return false;
  }
  struct stat st {};
  // An existing file is checked with lstat: a link, a regular file or another user's FIFO is
  // refused with errno EPERM.
  if (lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
    LOG_ERR("refusing [%s]: not a pipe of this user\n", path);
    errno = EPERM;
    return false;
  }
  return true;
}

int open_pipe(const char* path, int flags, bool quiet) {
  // O_NOFOLLOW makes the open fail on a link swapped in after the checks. O_CLOEXEC keeps the
  // descriptor out of started programs.
  const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // In quiet mode, failures are logged only at debug level. The client uses this mode, where a
    // missing server is expected.
    if (quiet)
      PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "open [%s] error: ", path);
    else
      LOG_ERRNO("open [%s] error: ", path);
  }
  return fd;
}

bool pipe_paths(const char* name, char* p0, char* p1, size_t size) {
  const char* dir = os_name_pipe_dir();
  if (!dir[0] || !name_ok(name)) {
    errno = EINVAL;
    return false;
  }
  // The paths must fit in size; a truncated name counts as failure, so a near match is never
  // opened.
  return str_sprintf_s(p0, size, "%s/%s_0", dir, name) < static_cast<int>(size) &&
         str_sprintf_s(p1, size, "%s/%s_1", dir, name) < static_cast<int>(size);
}

}  // namespace

const char* os_name_pipe_dir() {
  static char dir[64];
  char want[64];
  // Each effective user gets its own directory. The path is checked again on every call and copied
  // into a static buffer, which is empty on refusal.
  str_sprintf_s(want, sizeof want, "/tmp/zq_pipe-%u", static_cast<unsigned>(geteuid()));
  if (mkdir(want, 0700) != 0 && errno != EEXIST) {
    LOG_ERRNO("mkdir [%s] error: ", want);
    dir[0] = '\0';
    return dir;
  }
  if (!dir_is_private(want)) {
    LOG_ERR("refusing [%s]: not a private directory of this user\n", want);
    dir[0] = '\0';
    return dir;
  }
  str_safecopy(dir, sizeof dir, want);
  return dir;
}

os_name_pipe_srv* os_name_pipe_srv_open(const char* name) {
  char p0[512], p1[512];
  // Both FIFOs are made or accepted before any memory is taken, so a refused name leaves nothing
  // to free.
  if (!pipe_paths(name, p0, p1, sizeof p0) || !make_fifo(p0) || !make_fifo(p1)) return nullptr;
  auto* srv = static_cast<os_name_pipe_srv*>(os_zalloc(sizeof(os_name_pipe_srv)));
  if (!srv) return nullptr;
  srv->path0 = os_strdup(p0);
  srv->path1 = os_strdup(p1);
  // Set before the path check so that os_name_pipe_srv_close, used on failure, skips the
  // descriptors.
  srv->rfd = srv->wfd = -1;
  if (!srv->path0 || !srv->path1) {
    os_name_pipe_srv_close(srv);
    return nullptr;
  }
  return srv;
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv* srv) {
  if (!srv) return -1;
  // The read end of _0 comes first: it blocks until a client opens _0 for writing, which
  // os_name_pipe_cli_open does first. After that, both sides move on to _1. Reversing either order
  // would leave each side waiting on the other.
  const int rfd = open_pipe(srv->path0, O_RDONLY, false);
  if (rfd < 0) return -1;
  const int wfd = open_pipe(srv->path1, O_WRONLY, false);
  if (wfd < 0) {
    close(rfd);
    return -1;
  }
  srv->rfd = rfd;
  srv->wfd = wfd;
  return 0;
}

int os_name_pipe_srv_connect(os_name_pipe_srv* srv) {
  if (!srv) return 0;
  // If both descriptors are already open, nothing more is needed; otherwise this blocks in
  // os_name_pipe_srv_wait_connect.
  if (srv->rfd >= 0 && srv->wfd >= 0) return 1;
  return os_name_pipe_srv_wait_connect(srv) == 0 ? 1 : 0;
}

int os_name_pipe_srv_check(os_name_pipe_srv* srv) {
  (void)srv;
  return 0;
}

ssize_t os_name_pipe_srv_read(os_name_pipe_srv* srv, void* buf, size_t len) {
  return srv ? read(srv->rfd, buf, len) : -1;
}

ssize_t os_name_pipe_srv_write(os_name_pipe_srv* srv, const void* buf, size_t len) {
  return srv ? write(srv->wfd, buf, len) : -1;
}

int os_name_pipe_srv_stub(os_name_pipe_srv* srv) {
  (void)srv;
  return -1;
}

void os_name_pipe_srv_close(os_name_pipe_srv* srv) {
  if (!srv) return;
  if (srv->rfd >= 0) close(srv->rfd);
  if (srv->wfd >= 0) close(srv->wfd);
  // Only the record is freed; the FIFO files stay in the directory.
  os_free(srv->path0);
  os_free(srv->path1);
  os_free(srv);
}

os_name_pipe_cli* os_name_pipe_cli_open(const char* name) {
  char p0[512], p1[512];
  if (!pipe_paths(name, p0, p1, sizeof p0)) return nullptr;
  struct stat st {};
  // The server made these; anything else in their place is not talked to.
  for (const char* p : {p0, p1}) {
    const bool found = lstat(p, &st) == 0;
    if (!found || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
      // A missing file keeps the errno from lstat, while a wrong type or owner is reported as
      // EPERM.
      if (found) errno = EPERM;
      PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "open [%s] error: ", p);
      return nullptr;
    }
  }
  // The write end of _0 comes first, the counterpart of the server's first open; each open waits
  // for the server.
  const int wfd = open_pipe(p0, O_WRONLY, true);
  if (wfd < 0) return nullptr;
  const int rfd = open_pipe(p1, O_RDONLY, true);
  if (rfd < 0) {
    close(wfd);
    return nullptr;
  }
  // On failure, both descriptors are closed, so nothing leaks when memory runs out.
  auto* cli = static_cast<os_name_pipe_cli*>(os_malloc(sizeof(os_name_pipe_cli)));
  if (!cli) {
    close(wfd);
    close(rfd);
    return nullptr;
  }
  cli->wfd = wfd;
  cli->rfd = rfd;
  return cli;
}

ssize_t os_name_pipe_cli_read(os_name_pipe_cli* cli, void* buf, size_t len) {
  return cli ? read(cli->rfd, buf, len) : -1;
}

ssize_t os_name_pipe_cli_write(os_name_pipe_cli* cli, const void* buf, size_t len) {
  return cli ? write(cli->wfd, buf, len) : -1;
}

void os_name_pipe_cli_close(os_name_pipe_cli* cli) {
  if (!cli) return;
  close(cli->wfd);
  close(cli->rfd);
  os_free(cli);
}

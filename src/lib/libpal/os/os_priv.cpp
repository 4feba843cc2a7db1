#include "libpal/os/os_priv.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "libpal/pal_log.h"

int os_ulimit(int resource) {
  const auto res = static_cast<__rlimit_resource>(resource);
  rlimit rl{};
  if (getrlimit(res, &rl) != 0) {
    LOG_ERRNO("getrlimit [%d] error:", resource);
    return -1;
  }
  rlimit want{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(res, &want) == 0) return 0;
  LOG_VERB("rlim.rlim_max=%d\n", static_cast<int>(rl.rlim_max));
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(res, &rl) != 0) {
    LOG_ERRNO("setrlimit [%d] error:", resource);
    return -1;
  }
  return 0;
}

int os_ulimit_init() {
  os_ulimit(RLIMIT_NOFILE);
  os_ulimit(RLIMIT_FSIZE);
  os_ulimit(RLIMIT_LOCKS);
  // Group and others never get write access to what the process makes,
  // and the user's own mask is kept: it is only ever tightened (under 077
  // an image stays private to its owner).
  const mode_t mask = umask(022);
  umask(mask | 022);
  return 0;
}

int os_is_root() { return geteuid() == 0 ? 1 : 0; }

namespace {

constexpr int kMaxGroups = 32;

struct saved_priv {
  gid_t egid;
  uid_t euid;
  gid_t groups[kMaxGroups];
  int ngroups;
};
saved_priv g_saved{};

[[noreturn]] void priv_fail(const char* what) {
  LOG_ERRNO("%s: ", what);
  abort();
}

}  // namespace

void os_priv_drop(int permanent) {
  const uid_t ruid = getuid();
  const uid_t euid = geteuid();
  const gid_t rgid = getgid();
  const gid_t egid = getegid();
  if (!permanent) {
    g_saved.egid = egid;
    g_saved.euid = euid;
    const int n = getgroups(kMaxGroups, g_saved.groups);
    g_saved.ngroups = n < 0 ? 0 : n;
  }
  if (euid == 0 && setgroups(1, &rgid) != 0) priv_fail("setgroups");
  if (egid != rgid && setregid(permanent ? rgid : static_cast<gid_t>(-1), rgid) != 0) priv_fail("setregid");
  if (euid != ruid && setreuid(permanent ? ruid : static_cast<uid_t>(-1), ruid) != 0) priv_fail("setreuid");
  if (permanent) {
    // Getting the old rights back must be impossible now. A process that
    // never had raised rights has nothing to get back, so there is nothing
    // to prove for it; neither can a group be locked away from real root.
    if (egid != rgid && ruid != 0 && setegid(egid) != -1) priv_fail("regained group");
    if (euid != ruid && seteuid(euid) != -1) priv_fail("regained user");
  }
  if (getegid() != rgid || geteuid() != ruid) priv_fail("drop not effective");
}

int os_priv_restore() {
  if (g_saved.euid != geteuid()) {
    if (seteuid(g_saved.euid) != 0 || geteuid() != g_saved.euid) priv_fail("restore user");
  }
  if (g_saved.egid != getegid()) {
    if (setegid(g_saved.egid) != 0 || getegid() != g_saved.egid) priv_fail("restore group");
  }
  if (g_saved.euid == 0) return setgroups(static_cast<size_t>(g_saved.ngroups), g_saved.groups);
  return 0;
}

int os_get_uid(const char* name) {
  if (!name) return -1;
  const passwd* pw = getpwnam(name);
  return pw ? static_cast<int>(pw->pw_uid) : -1;
}

int os_get_gid(const char* name) {
  if (!name) return -1;
  const group* gr = getgrnam(name);
  return gr ? static_cast<int>(gr->gr_gid) : -1;
}

int os_hibernate_disable() { return 0; }
int os_hibernate_enable() { return 0; }

int os_close(int fd) { return close(fd); }

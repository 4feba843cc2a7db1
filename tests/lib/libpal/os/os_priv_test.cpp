/*
 * Checks the privilege helpers against shell commands and direct system calls. Every test that
 * changes limits, the file mask or user ids does so in a forked child through in_child, so the
 * test process keeps its own settings. The child returns a distinct code for each failing step (10
 * to 14), and 0 means every step passed. Tests that need real root skip themselves otherwise.
 */
#include "libpal/os/os_priv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_util.h"

namespace {

// Runs body in a child process and returns its exit status (body returns
// the status; an abort shows as -SIGABRT).
template <typename F>
int in_child(F body) {
  // The child leaves through _exit, so none of the parent's exit handlers or test teardown run in
  // it; only the low 8 bits of its value survive as the exit status.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

bool running_as_root() { return run_shell("id -u") == "0\n"; }

}  // namespace

TEST(OsPriv, RootAndIdsAgreeWithId) {
  EXPECT_EQ(os_is_root(), running_as_root() ? 1 : 0);
  EXPECT_EQ(std::to_string(os_get_uid("root")) + "\n", run_shell("id -u root"));
  EXPECT_EQ(std::to_string(os_get_gid("root")) + "\n", run_shell("getent group root | cut -d: -f3"));
  EXPECT_EQ(std::to_string(os_get_uid("nobody")) + "\n", run_shell("id -u nobody"));
  EXPECT_EQ(os_get_uid("no_such_user_zq"), -1);
  EXPECT_EQ(os_get_gid("no_such_group_zq"), -1);
  EXPECT_EQ(os_hibernate_disable(), 0);
  EXPECT_EQ(os_hibernate_enable(), 0);
}

TEST(OsPriv, UlimitRaisesSoftToHardWhenUnlimitedIsRefused) {
  // No process may have unlimited open files, root included.
  EXPECT_EQ(in_child([] {
              // Soft limit 64, hard 256: os_ulimit must end with both at 256, the soft limit
              // raised to the hard one.
              rlimit rl{64, 256};
              if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
              if (os_ulimit(RLIMIT_NOFILE) != 0) return 11;
              getrlimit(RLIMIT_NOFILE, &rl);
              return rl.rlim_cur == 256 && rl.rlim_max == 256 ? 0 : 12;
            }),
            0);
}

TEST(OsPriv, UlimitInitRaisesFileSizeAndOnlyTightensUmask) {
  EXPECT_EQ(in_child([] {
              // A 1 MiB soft file-size limit under an unlimited hard limit must be lifted to
              // unlimited by os_ulimit_init.
              rlimit rl{1 << 20, RLIM_INFINITY};
              if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
              if (os_ulimit_init() != 0) return 11;
              getrlimit(RLIMIT_FSIZE, &rl);
              return rl.rlim_cur == RLIM_INFINITY ? 0 : 12;
            }),
            0);
  // The user's mask is kept; group and others never get write access.
  const struct {
    mode_t before, after;
  } cases[] = {{077, 077}, {027, 027}, {0, 022}, {002, 022}, {007, 027}, {0777, 0777}};
  // Each expected mask is before | 022: 007 gives 027, 002 gives 022, and 077 and 0777 stay as
  // they are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(in_child([&] {
                umask(c.before);
                if (os_ulimit_init() != 0) return 11;
                // umask(0) returns the mask that os_ulimit_init left in place.
                return umask(0) == c.after ? 0 : 13;
              }),
              0);
  }
}

TEST(OsPriv, TemporaryDropAndRestoreInASetUidRootProcess) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as a set-user-id program";
  const int nobody = os_get_uid("nobody");
  const int nogroup = os_get_gid("nogroup");
  ASSERT_GT(nobody, 0);
  ASSERT_GT(nogroup, 0);
  EXPECT_EQ(in_child([&] {
              // Real ids of a normal user, effective and saved ids root.
              if (setresgid(nogroup, 0, 0) != 0 || setresuid(nobody, 0, 0) != 0) return 10;
              // A temporary drop makes the real ids effective; the saved ids stay root, which is
              // what lets os_priv_restore regain them.
              os_priv_drop(0);
              if (geteuid() != static_cast<uid_t>(nobody) || getegid() != static_cast<gid_t>(nogroup))
                return 11;
              if (os_is_root()) return 12;
              if (os_priv_restore() != 0) return 13;
              if (geteuid() != 0 || getegid() != 0) return 14;
              return 0;
            }),
            0);
}

TEST(OsPriv, PermanentDropCannotBeUndone) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as a set-user-id program";
  const int nobody = os_get_uid("nobody");
  const int nogroup = os_get_gid("nogroup");
  EXPECT_EQ(in_child([&] {
              if (setresgid(nogroup, 0, 0) != 0 || setresuid(nobody, 0, 0) != 0) return 10;
              // A permanent drop must leave no way back: both seteuid(0) and setegid(0) have to
              // fail.
              os_priv_drop(1);
              if (geteuid() != static_cast<uid_t>(nobody)) return 11;
              return seteuid(0) == -1 && setegid(0) == -1 ? 0 : 12;
            }),
            0);
}

TEST(OsPriv, PermanentDropWithoutRaisedRightsDoesNotAbort) {
  // With real and effective ids already equal, a permanent drop must return normally; an abort
  // would come back from in_child as -SIGABRT.
  EXPECT_EQ(in_child([] {
              os_priv_drop(1);
              return geteuid() == getuid() ? 0 : 11;
            }),
            0);
}

#include "libpal/os/os_own_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/os/os_path_walk.h"
#include "libpal/os/os_tmp_beside.h"
#include "support/test_util.h"
#include "tmp_dir_fixture.h"

namespace {

constexpr uid_t kOther = 54321;  // a uid no account here has

class OwnFile : public TmpDirTest {
 protected:
  void sh(const std::string& cmd) { run_shell("cd '" + dir_ + "' && " + cmd); }
  // The inode the walk reached, compared with what stat(1) says the path is.
  std::string walked(const std::string& rel, int make = 0) {
    char why[256];
    const int fd = os_walk_dir(path(rel).c_str(), make, why, sizeof why);
    if (fd < 0) return std::string("refused:") + why;
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    close(fd);
    return std::to_string(st.st_ino);
  }
  std::string inode(const std::string& rel) {
    std::string s = run_shell("stat -L -c %i '" + path(rel) + "'");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void need_root() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another uid";
  }
  void give(const std::string& rel) { ASSERT_EQ(lchown(path(rel).c_str(), kOther, kOther), 0); }
  std::string opened(const std::string& rel, const char* mode) {
    char why[256];
    const int fd = os_open_own(path(rel).c_str(), mode, why, sizeof why);
    if (fd < 0) return why[0] ? std::string(why) : std::string("errno ") + strerror(errno);
    close(fd);
    return "ok";
  }
};

}  // namespace

// Links this user made are walked as the kernel walks them.
TEST_F(OwnFile, WalkReachesWhatTheKernelReaches) {
  sh("mkdir -p a/b/c && ln -s a/b ab && ln -s ../../../a a/b/c/up && ln -s \"$PWD/a/b/c\" abs && ln -s ab chain");
  for (const char* rel : {"a", "a/b/c", "ab", "ab/c", "a/b/../b/./c", "abs", "abs/..", "chain/c", "a/b/c/up/b"})
    EXPECT_EQ(walked(rel), inode(rel)) << rel;
  sh("ln -s loop1 loop2 && ln -s loop2 loop1 && touch file");
  char why[256];
  errno = 0;
  EXPECT_LT(os_walk_dir(path("loop1").c_str(), 0, why, sizeof why), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_LT(os_walk_dir(path("file").c_str(), 0, why, sizeof why), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_LT(os_walk_dir(path("missing/x").c_str(), 0, why, sizeof why), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(why, "");
  const std::string made = walked("new/er/dir", 1);
  EXPECT_EQ(made, inode("new/er/dir"));
}

// Another user's link is followed only where only this user or root can
// add names; root's own links anywhere.
TEST_F(OwnFile, AnotherUsersLinkInAnOpenDirectoryIsNotFollowed) {
  need_root();
  sh("mkdir -p keep shared closed && chmod 1777 shared && chmod 0755 closed && ln -s ../keep shared/lnk && "
     "ln -s ../keep closed/lnk && ln -s ../keep shared/rootlnk");
  give("shared/lnk");
  give("closed/lnk");
  EXPECT_EQ(walked("shared/lnk"), "refused:passes through [" + path("shared/lnk") +
                                      "], a symbolic link of another user in a directory others can write");
  EXPECT_EQ(walked("closed/lnk"), inode("keep"));
  EXPECT_EQ(walked("shared/rootlnk"), inode("keep"));
  // Their own closed directory (made before us in a shared place), or one
  // their group may write: they chose where the link points.
  sh("mkdir theirs grouped && chmod 0755 theirs && chmod 0775 grouped && ln -s ../keep theirs/lnk && "
     "ln -s ../keep grouped/lnk");
  give("theirs/lnk");
  give("theirs");
  give("grouped/lnk");
  // Each with the true reason: a closed directory of theirs is no directory
  // others can write.
  EXPECT_EQ(walked("theirs/lnk"), "refused:passes through [" + path("theirs/lnk") +
                                      "], a symbolic link of another user in a directory of another user");
  EXPECT_EQ(walked("grouped/lnk"), "refused:passes through [" + path("grouped/lnk") +
                                       "], a symbolic link of another user in a directory others can write");
  // Nothing is made behind the refused link.
  EXPECT_EQ(walked("shared/lnk/made", 1).rfind("refused:", 0), 0u);
  EXPECT_NE(access(path("keep/made").c_str(), F_OK), 0);
  sh("chmod 0777 shared");  // world-writable without the sticky bit
  EXPECT_EQ(walked("shared/lnk").rfind("refused:", 0), 0u);
  char tmp[4096];
  errno = 0;
  EXPECT_LT(os_tmp_beside(path("shared/lnk/x.log").c_str(), tmp, sizeof tmp), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(run_shell("ls -A '" + path("keep") + "'"), "");
}

// A second name of root's own link can be made by anyone where the kernel
// allows hard links to files one does not own: in a directory others can
// write it is not followed, whoever owns it; in a closed one it is.
TEST_F(OwnFile, ALinkWithTwoNamesIsFollowedOnlyWhereNoOneElseAddsNames) {
  need_root();
  sh("mkdir -p keep shared closed grouped && chmod 1777 shared && chmod 0755 closed && chmod 2775 grouped && "
     "ln -s ../keep closed/lnk && ln -P closed/lnk shared/lnk && ln -P closed/lnk grouped/lnk && "
     "ln -s ../keep shared/one");
  for (const char* rel : {"shared/lnk", "shared/lnk/", "grouped/lnk"})
    EXPECT_EQ(walked(rel), "refused:passes through [" + path(rel).substr(0, path(rel).find("lnk") + 3) +
                               "], a symbolic link with more than one name in a directory others can write")
        << rel;
  EXPECT_EQ(walked("closed/lnk"), inode("keep"));
  EXPECT_EQ(walked("shared/one"), inode("keep"));
  // Nothing is made or opened behind it.
  EXPECT_EQ(walked("shared/lnk/made", 1).rfind("refused:", 0), 0u);
  char why[256];
  EXPECT_LT(os_open_own(path("shared/lnk/x.log").c_str(), "a+", why, sizeof why), 0);
  EXPECT_EQ(run_shell("ls -A '" + path("keep") + "'"), "");
}

TEST_F(OwnFile, OnlyThisUsersOwnFileIsOpened) {
  sh("mkfifo fifo && mkdir dir && echo x > shared && chmod 664 shared && echo x > two && ln two two2 && "
     "ln -s two link && echo mine > mine && chmod 600 mine");
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"fifo", "is a FIFO, not a regular file"},
      {"dir", "is a directory, not a regular file"},
      {"shared", "can be written by other users"},
      {"two", "has more than one name (hard links)"},
      {"link", "is a symbolic link, not followed"},
      {"mine", "ok"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"r", "w", "a+", "ab+"}) {
      EXPECT_EQ(opened(c.name, mode), c.want) << c.name << " " << mode;
      char why[256];
      EXPECT_EQ(os_check_own(path(c.name).c_str(), why, sizeof why), std::string(c.want) == "ok" ? 0 : -1);
    }
  }
  if (geteuid() == 0) {
    sh("echo theirs > theirs && chmod 644 theirs");
    give("theirs");
    EXPECT_EQ(opened("theirs", "a"), "belongs to another user");
    EXPECT_EQ(run_shell("cat '" + path("theirs") + "'"), "theirs\n");
  }
  EXPECT_EQ(run_shell("cat '" + path("two") + "' '" + path("shared") + "'"), "x\nx\n");  // none emptied
}

TEST_F(OwnFile, ModesCreateEmptyAndAppendAsFopen) {
  const mode_t old = umask(027);
  const int fd = os_open_own(path("sub/new.log").c_str(), "a", nullptr, 0);
  umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "one\n", 4), 4);
  close(fd);
  EXPECT_EQ(run_shell("stat -c %a '" + path("sub/new.log") + "'"), "640\n");
  const int a = os_open_own(path("sub/new.log").c_str(), "a", nullptr, 0);
  ASSERT_EQ(write(a, "two\n", 4), 4);
  close(a);
  EXPECT_EQ(run_shell("cat '" + path("sub/new.log") + "'"), "one\ntwo\n");
  const int w = os_open_own(path("sub/new.log").c_str(), "w", nullptr, 0);
  ASSERT_GE(w, 0);
  EXPECT_EQ(fcntl(w, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(w, F_GETFD) & FD_CLOEXEC, 0);
  close(w);
  EXPECT_EQ(run_shell("stat -c %s '" + path("sub/new.log") + "'"), "0\n");
  errno = 0;
  EXPECT_LT(os_open_own(path("none/x").c_str(), "r", nullptr, 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OwnFile, ReplaceAndUnlinkTouchOnlyOwnFiles) {
  sh("echo new > tmp1 && echo old > log && echo x > two && ln two two2 && mkfifo fifo");
  char why[256];
  EXPECT_EQ(os_replace_own(path("tmp1").c_str(), path("log").c_str(), why, sizeof why), 0);
  EXPECT_EQ(run_shell("cat '" + path("log") + "'"), "new\n");
  sh("echo new > tmp2");
  EXPECT_LT(os_replace_own(path("tmp2").c_str(), path("two").c_str(), why, sizeof why), 0);
  EXPECT_STREQ(why, "has more than one name (hard links)");
  EXPECT_EQ(run_shell("cat '" + path("two") + "'"), "x\n");
  const int dirfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  EXPECT_LT(os_unlink_own_at(dirfd, "two"), 0);
  EXPECT_LT(os_unlink_own_at(dirfd, "fifo"), 0);
  EXPECT_EQ(os_unlink_own_at(dirfd, "log"), 0);
  close(dirfd);
  EXPECT_EQ(run_shell("cd '" + dir_ + "' && ls"), "fifo\ntmp2\ntwo\ntwo2\n");
}

// A directory keeps this user's names when no one else may move them: its
// owner (this user or root) alone may write it, or others only where the
// sticky bit keeps them to their own files.
TEST(OwnDir, OnlyOtherUsersWhoCanMoveOurFilesCount) {
  const uid_t me = geteuid();
  const uid_t other = me == kOther ? kOther + 1 : kOther;
  const struct {
    uid_t uid;
    mode_t mode;
    const char* fault;  // its start; null: kept
  } cases[] = {
      {me, 0755, nullptr},
      {0, 0755, nullptr},
      {me, 01777, nullptr},
      {0, 01777, nullptr},
      {me, 01770, nullptr},
      {0, 0700, nullptr},
      {me, 0777, "is a directory that other users can write and that is not sticky"},
      {me, 0775, "is a directory that other users can write and that is not sticky"},
      {0, 0757, "is a directory that other users can write and that is not sticky"},
      {other, 0755, "is a directory of another user"},
      {other, 01777, "is a directory of another user"},
      {other, 0500, "is a directory of another user"},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_mode = S_IFDIR | c.mode;
    SCOPED_TRACE(std::to_string(c.uid) + " " + std::to_string(c.mode));
    const char* fault = os_own_dir_fault(st);
    if (!c.fault) {
      EXPECT_EQ(fault, nullptr) << fault;
      continue;
    }
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(std::string(fault).rfind(c.fault, 0), 0u) << fault;
  }
}

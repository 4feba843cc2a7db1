// The folders an open makes on the way to a file, taken back when it fails
// (checked with the shell's own mkdir -p and ls), and temporary files beside
// names that leave no room for their tail.
#include "libpal/os/os_dir_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_tmp_beside.h"
#include "support/test_util.h"
#include "tmp_dir_fixture.h"

namespace {

class DirUndo : public TmpDirTest {
 protected:
  std::string ls(const std::string& rel) { return run_shell("cd '" + path(rel) + "' && ls -A"); }
};

TEST_F(DirUndo, MissingParentsAreWhatMkdirMakesTheDeepestFirst) {
  run_shell("mkdir -p '" + path("a") + "'");
  const std::vector<std::string> missing = os_missing_parents(path("a/b/c/x.E01").c_str());
  EXPECT_EQ(missing, (std::vector<std::string>{path("a/b/c"), path("a/b")}));
  EXPECT_TRUE(os_missing_parents(path("a/x.E01").c_str()).empty());
  EXPECT_TRUE(os_missing_parents("x.E01").empty());
  // A component longer than a name may be names nothing: the folders
  // before it are still listed.
  const std::string longer(300, 'l');
  EXPECT_EQ(os_missing_parents(path("a/n/" + longer + "/x").c_str()),
            (std::vector<std::string>{path("a/n/" + longer), path("a/n")}));
}

TEST_F(DirUndo, MadeFoldersGoBackWhereEmptyAndErrnoIsKept) {
  run_shell("mkdir -p '" + path("a") + "'");
  const std::vector<std::string> made = os_missing_parents(path("a/b/c/d/x").c_str());
  run_shell("mkdir -p '" + path("a/b/c/d") + "'");
  errno = EINTR;
  os_rmdirs_made(made);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(ls("a"), "");
  // A name another writer put in one keeps it, and the folders above it.
  run_shell("mkdir -p '" + path("a/b/c/d") + "' && touch '" + path("a/b/keep") + "'");
  os_rmdirs_made(made);
  EXPECT_EQ(ls("a"), "b\n");
  EXPECT_EQ(ls("a/b"), "keep\n");
}

TEST_F(DirUndo, AFolderSwappedForALinkOfAnotherUserIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another uid";
  run_shell("mkdir -p '" + path("shared") + "' '" + path("victim/sub") + "' && chmod 1777 '" + path("shared") +
            "'");
  const std::vector<std::string> made = os_missing_parents(path("shared/new/sub/x").c_str());
  ASSERT_EQ(made, (std::vector<std::string>{path("shared/new/sub"), path("shared/new")}));
  // Another user's link where the first folder made was: the empty folder
  // behind it, of the name of the second, stays.
  ASSERT_EQ(symlink(path("victim").c_str(), path("shared/new").c_str()), 0);
  ASSERT_EQ(lchown(path("shared/new").c_str(), 54321, 54321), 0);
  os_rmdirs_made(made);
  EXPECT_EQ(ls("victim"), "sub\n");
}

// (last name part in bytes, the letter it is made of)
struct long_leaf {
  size_t bytes;
  const char* letter;
};

class TmpBeside : public TmpDirTest, public ::testing::WithParamInterface<long_leaf> {};

TEST_P(TmpBeside, ANameWithoutRoomForTheTailIsCutToMakeRoom) {
  const long_leaf p = GetParam();
  std::string leaf;
  while (leaf.size() + strlen(p.letter) <= p.bytes - 4) leaf += p.letter;
  leaf = std::string(p.bytes - 4 - leaf.size(), 'x') + leaf + ".log";
  ASSERT_EQ(leaf.size(), p.bytes);
  const std::string target = path(leaf);
  run_shell("echo old > '" + target + "' && chmod 640 '" + target + "'");
  std::vector<char> tmp(target.size() + 8);
  const int fd = os_tmp_beside(target.c_str(), tmp.data(), tmp.size());
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  const std::string made = tmp.data();
  const std::string made_leaf = made.substr(made.rfind('/') + 1);
  EXPECT_LE(made_leaf.size(), 255u);
  EXPECT_EQ(made_leaf.compare(made_leaf.size() - 7, 1, "."), 0);
  // As much of the name as leaves room, cut before a whole character.
  const std::string kept = made_leaf.substr(0, made_leaf.size() - 7);
  EXPECT_EQ(leaf.compare(0, kept.size(), kept), 0);
  EXPECT_GE(kept.size() + strlen(p.letter), std::min<size_t>(leaf.size(), 248));
  EXPECT_EQ(run_shell("printf %s '" + kept + "' | iconv -f UTF-8 -t UTF-8 >/dev/null && echo ok"), "ok\n");
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TmpBeside,
                         ::testing::Values(long_leaf{200, "l"}, long_leaf{248, "l"}, long_leaf{249, "l"},
                                           long_leaf{255, "l"}, long_leaf{254, "\xc3\xa9"},
                                           long_leaf{255, "\xe2\x82\xac"}),
                         [](const ::testing::TestParamInfo<long_leaf>& i) {
                           return std::to_string(i.param.bytes) + "_bytes_of_" +
                                  std::to_string(strlen(i.param.letter)) + "_byte_letters";
                         });

}  // namespace

/*
 * Tests the directory layer against the system's own tools: listings are compared with find and
 * ls, pruning and folder creation with ls, find and stat, and single-entry lookups with links made
 * by ln. Each test gets its own temporary directory from the fixture. Each one builds its tree
 * through run_shell before calling the functions under test.
 */
#include "libpal/os/os_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "libpal/os/os_file_util.h"
#include "support/test_util.h"

namespace {
class OsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be made, so nothing below it can run.
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
  }
  // Some tests leave read-only directories behind.
  void TearDown() override { run_shell("chmod -R u+w '" + dir_ + "'"); }
  // Joins a name to the test directory, e.g. p("one") gives dir_ + "/one".
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  // Runs a shell command and returns its output lines as a set, so listings compare without regard
  // to order.
  std::set<std::string> lines(const std::string& cmd) {
    std::istringstream in(run_shell(cmd));
    std::set<std::string> out;
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
  }
  temp_dir tmp_{"zq_osdir"};
  std::string dir_;
};
}  // namespace

TEST_F(OsDir, ListingAgreesWithFind) {
  run_shell("cd '" + dir_ +
            "' && mkdir -p sub/deeper empty && echo x > a.core && echo y > b.txt && "
            "truncate -s 1M sparse.core && ln -s sub link_to_sub && ln -s missing dangling && mkfifo pipe");
  // name and type letter per entry, as find sees them (links followed for
  // the type, as the reader reports them).
  const auto want =
      lines("cd '" + dir_ + "' && find -L . -mindepth 1 -maxdepth 1 -printf '%f %y\\n' 2>/dev/null || true");
  // OS_DIR_SUBDIR is the flag under which the reader marks directories that hold subdirectories,
  // checked for "sub" and "empty" below.
  os_dir* d = os_opendir(dir_.c_str(), nullptr, OS_DIR_SUBDIR);
  ASSERT_NE(d, nullptr);
  std::set<std::string> got;
  bool saw_dot = false;
  // The cap of 100 reads ends the loop even if the reader never returns null; the directory holds
  // eight entries plus the dot entries.
  for (int i = 0; i < 100; ++i) {
    const os_dirent* e = os_readdir(d);
    if (!e) break;
    const std::string name = e->name;
    // The reader returns "." and ".." and find does not, so they are noted and left out of the
    // comparison.
    if (name == "." || name == "..") {
      saw_dot = true;
      continue;
    }
    // The low byte of type is the entry kind: the test reads 1 as a directory and 3 as a pipe, and
    // any other value as a file, to match find's letters.
    const uint32_t t = e->st.type & 0xFF;
    char y = t == 1 ? 'd' : t == 3 ? 'p' : 'f';
    if (name == "dangling") y = 'l';  // find -L shows a broken link as 'l'
    got.insert(name + " " + y);
    // A link reports the link flag together with the type of what it points to, and its target
    // text exactly as ln wrote it.
    if (name == "link_to_sub") {
      EXPECT_EQ(e->st.type & OS_DIRENT_LINK, OS_DIRENT_LINK);
      EXPECT_STREQ(e->link, "sub");
    }
    if (name == "sub") {
      EXPECT_EQ(e->st.type & OS_DIRENT_SUBDIR, OS_DIRENT_SUBDIR);
    }
    if (name == "empty") {
      // "empty" is a directory with no subdirectory, so its flag stays clear.
      EXPECT_EQ(e->st.type & OS_DIRENT_SUBDIR, 0u);
    }
    if (name == "sparse.core") {
      // truncate makes a 1M file with no data blocks, which the reader flags as sparse.
      EXPECT_EQ(e->st.type & OS_DIRENT_SPARSE, OS_DIRENT_SPARSE);
    }
    if (name == "b.txt") {
      // "y" plus echo's newline makes two bytes.
      EXPECT_EQ(e->st.size, 2);
    }
  }
  // Reaching the end of the listing must not leave an error in errno.
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(saw_dot);
  EXPECT_EQ(got, want);
  os_closedir(d);
}

TEST_F(OsDir, PatternSkipsOtherNamesAndDots) {
  run_shell("cd '" + dir_ + "' && touch a.core b.core c.txt d.log");
  // Patterns are separated by '|', and the dot entries are skipped even though the reader would
  // otherwise return them.
  os_dir* d = os_opendir_match(dir_.c_str(), "*.core|*.log");
  ASSERT_NE(d, nullptr);
  std::set<std::string> got;
  while (const os_dirent* e = os_readdir(d)) got.insert(e->name);
  EXPECT_EQ(got, lines("cd '" + dir_ + "' && ls -a | grep -E '\\.(core|log)$'"));
  // The position counts the entries passed over and not only the matches: four files and the two
  // dot entries give at least 6.
  EXPECT_GE(os_dir_tell(d), 6);
  // Seeking to 0 rewinds, so a second pass yields the same three matches: a.core, b.core and
  // d.log.
  EXPECT_EQ(os_dir_seek(d, nullptr, 0), 0);
  int again = 0;
  while (os_readdir(d)) ++again;
  EXPECT_EQ(again, 3);
  os_closedir(d);
  // Opening a directory that does not exist gives null.
  EXPECT_EQ(os_opendir_all(p("nope").c_str()), nullptr);
}

TEST_F(OsDir, PruneKeepsTheLastNamesInOrder) {
  for (int i = 0; i < 12; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "log_%02d.txt", i);
    run_shell("touch '" + p(name) + "'");
  }
  run_shell("touch '" + p("other.dat") + "'");
  // Keeping 10 of the 12 matching names removes the two that sort first, log_00 and log_01, and
  // leaves other.dat alone.
  EXPECT_EQ(os_dir_prune(dir_.c_str(), "log_*.txt", 10), 0);
  EXPECT_EQ(run_shell("cd '" + dir_ + "' && ls | head -3"), "log_02.txt\nlog_03.txt\nlog_04.txt\n");
  // Ten logs plus other.dat make 11 entries.
  EXPECT_EQ(run_shell("ls '" + dir_ + "' | wc -l"), "11\n");
}

TEST_F(OsDir, MakingDirectories) {
  ASSERT_EQ(mkdir(p("one").c_str(), 0700), 0);
  // The first level already exists, so only the two levels below it are made.
  EXPECT_EQ(os_mkdirs(p("one/two/three").c_str()), 0);
  EXPECT_EQ(run_shell("cd '" + dir_ + "' && find one -type d | sort"), "one\none/two\none/two/three\n");
  // Intermediate directories get mode 755 whatever mode the caller used for the existing one.
  EXPECT_EQ(run_shell("stat -c %a '" + p("one/two") + "'"), "755\n");
  // A directory that is already there counts as success.
  EXPECT_EQ(os_mkdir(p("one").c_str(), 0755), 0);
  run_shell("touch '" + p("file") + "'");
  errno = 0;
  EXPECT_EQ(os_mkdir(p("file").c_str(), 0755), -1);
  // A plain file at the name fails, with the errno value this layer reports for that case.
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(os_mkdirs(p("file/below").c_str()), -1);
  // Backslashes count as separators. Only the parent folders x/y are made, not z.txt.
  EXPECT_EQ(os_mkdirs_parent(p("x\\y\\z.txt").c_str()), 0);
  EXPECT_EQ(os_is_dir(p("x/y").c_str()), 1);
  // A name with no separator has no parent to make, which is reported as -1.
  EXPECT_EQ(os_mkdirs_parent("noseparator"), -1);
  // "one/two/../two" resolves to the same directory.
  EXPECT_EQ(os_file_same(p("one/two/../two").c_str(), p("one/two").c_str()), 1);
}

TEST_F(OsDir, SingleEntriesAndLinks) {
  run_shell("cd '" + dir_ + "' && mkdir -p d/inner && ln -s d ld");
  os_dirent e;
  // The trailing slash is dropped from the entry name. OS_DIR_ABS_LINK makes the relative target
  // "d" come back as an absolute path.
  ASSERT_EQ(os_ldirent((p("ld") + "/").c_str(), OS_DIR_ABS_LINK, &e), 0);
  EXPECT_STREQ(e.name, "ld");
  EXPECT_EQ(e.st.type, 1u | OS_DIRENT_LINK);
  EXPECT_EQ(std::string(e.link), p("d"));
  ASSERT_EQ(os_ldirent(p("d").c_str(), OS_DIR_SUBDIR, &e), 0);
  // Asked with OS_DIR_SUBDIR, the lookup reports that d holds a subdirectory.
  EXPECT_EQ(e.st.type, 1u | OS_DIRENT_SUBDIR);
  EXPECT_EQ(os_ldirent(p("gone").c_str(), 0, &e), -1);
  // 0 means a directory with no subdirectory and -1 means the path is missing.
  EXPECT_EQ(os_dir_is_has_subdir(p("d/inner").c_str()), 0);
  EXPECT_EQ(os_dir_is_has_subdir(p("gone").c_str()), -1);
  // A listing through a link to a directory lists the directory.
  os_dir* d = os_opendir_match(p("ld").c_str(), "inner");
  ASSERT_NE(d, nullptr);
  const os_dirent* in = os_readdir(d);
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(in->name, "inner");
  os_closedir(d);
}

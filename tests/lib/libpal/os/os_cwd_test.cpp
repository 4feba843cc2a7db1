#include "libpal/os/os_cwd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "support/test_util.h"

namespace {
class OsCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_oscwd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    run_shell("mkdir -p '" + dir_ + "/a/b' && touch '" + dir_ + "/a/f.txt'");
  }
  void TearDown() override { run_shell("rm -rf '" + dir_ + "'"); }
  std::string dir_;
};
}  // namespace

TEST_F(OsCwd, RealpathInLeavesTheWorkingDirectory) {
  char before[4096], after[4096], out[4096];
  ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
  ASSERT_NE(os_realpath_in("b/../f.txt", (dir_ + "/a").c_str(), out, sizeof(out)), nullptr);
  EXPECT_EQ(std::string(out), run_shell("realpath '" + dir_ + "/a/f.txt' | tr -d '\\n'"));
  ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_EQ(os_realpath_in("missing", dir_.c_str(), out, sizeof(out)), nullptr);
  EXPECT_STREQ(out, "");
}

TEST_F(OsCwd, ChdirMtRewritesOnlyTheText) {
  char cur[4096];
  snprintf(cur, sizeof(cur), "%s/a", dir_.c_str());
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), "."), 0);
  EXPECT_EQ(std::string(cur), dir_ + "/a/");
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), "b"), 0);
  EXPECT_EQ(std::string(cur), dir_ + "/a/b/");
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), ".."), 0);
  EXPECT_EQ(std::string(cur), dir_ + "/a/");
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), "f.txt"), 0);  // a file: its directory
  EXPECT_EQ(std::string(cur), dir_ + "/a/");
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), "nope"), -1);
  EXPECT_EQ(os_file_last_verr(), -103);
  EXPECT_EQ(std::string(cur), dir_ + "/a/");
  char root[16] = "/";
  EXPECT_EQ(os_chdir_mt(root, sizeof(root), ".."), 0);
  EXPECT_STREQ(root, "/");
}

TEST(OsWhich, AgreesWithTheShell) {
  char out[4096];
  ASSERT_EQ(os_which("sh", out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), run_shell("realpath \"$(command -v sh)\" | tr -d '\\n'"));
  EXPECT_EQ(os_which("zq-no-such-program", out, sizeof(out)), -1);
  EXPECT_STREQ(out, "zq-no-such-program");
}

TEST(OsPath, PosixForms) {
  char out[256];
  EXPECT_STREQ(os_path_to_posix("file://c:\\dir\\f.txt", out, sizeof(out)), "c:/dir/f.txt");
  EXPECT_STREQ(os_path_to_posix("file://\\?\\c:\\x", out, sizeof(out)), "c:/x");
  EXPECT_STREQ(os_path_to_posix("\\\\?\\c:\\x", out, sizeof(out)), "//?/c:/x");
}

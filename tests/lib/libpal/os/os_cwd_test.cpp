/*
 * Checks path and working-directory helpers against the shell and Python. These cover resolving a
 * path against a given directory without changing the process's own, and rewriting a directory
 * text as a change of directory would. They also cover finding programs on PATH, rewriting command
 * lines with the resolved program, posix forms of Windows paths, and moving to the program's
 * directory. The fixture makes a temporary tree with a/b and a/f.txt for each test.
 */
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
    // An empty path means there is no temporary directory to work in.
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    run_shell("mkdir -p '" + dir_ + "/a/b' && touch '" + dir_ + "/a/f.txt'");
  }
  temp_dir tmp_{"zq_oscwd"};
  std::string dir_;
};
}  // namespace

TEST_F(OsCwd, RealpathInLeavesTheWorkingDirectory) {
  char before[4096], after[4096], out[4096];
  ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
  ASSERT_NE(os_realpath_in("b/../f.txt", (dir_ + "/a").c_str(), out, sizeof(out)), nullptr);
  // b/.. resolved against dir_/a gives dir_/a/f.txt, and tr strips realpath's newline.
  EXPECT_EQ(std::string(out), run_shell("realpath '" + dir_ + "/a/f.txt' | tr -d '\\n'"));
  ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_EQ(os_realpath_in("missing", dir_.c_str(), out, sizeof(out)), nullptr);
  // On failure, out is left as an empty string.
  EXPECT_STREQ(out, "");
}

TEST_F(OsCwd, ChdirMtRewritesOnlyTheText) {
  char cur[4096];
  snprintf(cur, sizeof(cur), "%s/a", dir_.c_str());
  // '.' keeps the directory but adds a trailing slash, which every later result also carries.
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), "."), 0);
  EXPECT_EQ(std::string(cur), dir_ + "/a/");
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), "b"), 0);
  EXPECT_EQ(std::string(cur), dir_ + "/a/b/");
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), ".."), 0);
  EXPECT_EQ(std::string(cur), dir_ + "/a/");
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), "f.txt"), 0);  // a file: its directory
  EXPECT_EQ(std::string(cur), dir_ + "/a/");
  // A missing name returns -1, sets the last error to path not found, and leaves cur unchanged.
  EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), "nope"), -1);
  EXPECT_EQ(os_file_last_verr(), VERR_PATH_NOT_FOUND);
  EXPECT_EQ(std::string(cur), dir_ + "/a/");
  char root[16] = "/";
  // '..' from / stays at /.
  EXPECT_EQ(os_chdir_mt(root, sizeof(root), ".."), 0);
  EXPECT_STREQ(root, "/");
}

TEST(OsWhich, AgreesWithTheShell) {
  char out[4096];
  ASSERT_EQ(os_which("sh", out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), run_shell("realpath \"$(command -v sh)\" | tr -d '\\n'"));
  EXPECT_EQ(os_which("zq-no-such-program", out, sizeof(out)), -1);
  // A program that is not found returns -1 and leaves its bare name in out.
  EXPECT_STREQ(out, "zq-no-such-program");
}

TEST(OsPath, PosixForms) {
  char out[256];
  EXPECT_STREQ(os_path_to_posix("file://c:\\dir\\f.txt", out, sizeof(out)), "c:/dir/f.txt");
  EXPECT_STREQ(os_path_to_posix("file://\\?\\c:\\x", out, sizeof(out)), "c:/x");
  EXPECT_STREQ(os_path_to_posix("\\\\?\\c:\\x", out, sizeof(out)), "//?/c:/x");
}

TEST(OsWhichCmdline, ResolvesTheProgramAndKeepsTheRest) {
  const std::string ls = run_python("import shutil,os;print(os.path.realpath(shutil.which('ls')),end='')");
  char out[4096];
  const struct {
    const char* in;
    std::string want;
    int rc;
  } cases[] = {
      {"ls -l  /tmp", ls + " -l  /tmp", 0},
      {"ls", ls, 0},
      {"\"ls\" -a", ls + " -a", 0},
      {"/no/such/prog -x", "/no/such/prog -x", 0},  // absolute: unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_which_cmdline(c.in, out, sizeof(out)), c.rc) << c.in;
    EXPECT_EQ(std::string(out), c.want) << c.in;
  }
  // An unknown program or an empty line gives -1.
  EXPECT_EQ(os_which_cmdline("zq_no_such_program_here -v", out, sizeof(out)), -1);
  EXPECT_EQ(os_which_cmdline("", out, sizeof(out)), -1);
}

TEST_F(OsCwd, WhichCmdlineQuotesAProgramPathWithASpace) {
  const std::string bin = dir_ + "/my bin";
  run_shell("mkdir '" + bin + "' && printf '#!/bin/sh\\n' > '" + bin + "/zqprog' && chmod 755 '" + bin +
            "/zqprog'");
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  // PATH holds only the directory with the space, and it is restored before any check can end the
  // test early.
  setenv("PATH", bin.c_str(), 1);
  char out[4096];
  const int rc = os_which_cmdline("zqprog a;b", out, sizeof(out));
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(rc, 0);
  // The resolved program path is quoted because it holds a space, and the rest, a;b, is kept as
  // written.
  EXPECT_EQ(std::string(out), std::string("\"").append(run_shell("realpath '" + bin + "' | tr -d '\\n'")).append("/zqprog\" a;b"));
}

TEST(OsChdirExe, MovesToTheProgramDirectory) {
  char before[4096], now[4096];
  ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
  // os_chdir_mt_init comes before os_chdir_exe and os_chdir_mt_exit after it; the process's own
  // working directory is restored at the end.
  ASSERT_EQ(os_chdir_mt_init(), 0);
  ASSERT_EQ(os_chdir_exe(), 0);
  ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
  const std::string exe = run_python("import os;print(os.path.dirname(os.path.realpath('/proc/" +
                                     std::to_string(getpid()) + "/exe')),end='')");
  EXPECT_EQ(std::string(now), exe);
  os_chdir_mt_exit();
  ASSERT_EQ(chdir(before), 0);
}

/*
 * Checks thin wrappers in os_file_util, pl_file and os_exe against stat, Python and /proc. The
 * tests cover special-file creation, modes on files and links, umask and readlink, the pl_* calls
 * that fold results into 0 or -1, and writing and skipping the UTF-8 byte order mark. They also
 * cover whole-file reads and the helpers that locate the running program and files beside it. File
 * tests run in a fresh directory from TmpDirTest.
 */
#include "libpal/os/os_file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/pl_file.h"
#include "support/test_util.h"
#include "tmp_dir_fixture.h"

namespace {
using OsFileUtil = TmpDirTest;
}  // namespace

TEST_F(OsFileUtil, SpecialFilesAndModes) {
  const std::string fifo = path("fifo"), link = path("link"), f = path("f");
  ASSERT_EQ(os_mkfifo(fifo.c_str(), 0640), 0);
  EXPECT_EQ(run_shell("stat -c '%F %a' '" + fifo + "'"), "fifo 640\n");
  // A second FIFO on the same path fails with -1.
  EXPECT_EQ(os_mkfifo(fifo.c_str(), 0640), -1);
  ASSERT_EQ(os_mknod(path("node").c_str(), S_IFREG | 0600, 0), 0);
  EXPECT_EQ(run_shell("stat -c '%F %a' '" + path("node") + "'"), "regular empty file 600\n");
  run_shell("touch '" + f + "' && ln -s f '" + link + "'");
  EXPECT_EQ(os_lchmod(f.c_str(), 0604), 0);
  EXPECT_EQ(run_shell("stat -c %a '" + f + "'"), "604\n");
  EXPECT_EQ(os_lchmod(link.c_str(), 0600), -1);  // links have no mode here
  // The mode change was refused, so the target keeps 604.
  EXPECT_EQ(run_shell("stat -c %a '" + f + "'"), "604\n");

  const uint32_t old = os_umask(027);
  // os_umask answers the previous mask, so restoring the old one returns the 027 just set.
  EXPECT_EQ(os_umask(old), 027u);
  char target[64];
  // Answers 1 on success and terminates the link text, so it compares as a string.
  EXPECT_EQ(os_readlink2(link.c_str(), target, sizeof(target)), 1);
  EXPECT_STREQ(target, "f");
}

TEST_F(OsFileUtil, FoldedCallsGiveZeroOrMinusOne) {
  const std::string f = path("f"), g = path("g");
  EXPECT_EQ(pl_mkdir(path("d").c_str(), 0755), 0);
  // Creating a directory that already exists still answers 0.
  EXPECT_EQ(pl_mkdir(path("d").c_str(), 0755), 0);  // already a directory
  EXPECT_EQ(pl_access(path("d").c_str(), F_OK), 0);
  EXPECT_EQ(pl_access(f.c_str(), F_OK), -1);
  run_shell("printf 0123456789 > '" + f + "'");
  EXPECT_EQ(pl_truncate(f.c_str(), 4), 0);
  EXPECT_EQ(run_shell("stat -c %s '" + f + "'"), "4\n");
  EXPECT_EQ(pl_link(f.c_str(), g.c_str()), 0);
  // The hard link raises f's link count to 2.
  EXPECT_EQ(run_shell("stat -c %h '" + f + "'"), "2\n");
  EXPECT_EQ(pl_rename(g.c_str(), path("h").c_str()), 0);
  EXPECT_EQ(pl_symlink("f", path("s").c_str()), 0);
  EXPECT_EQ(pl_unlink(path("s").c_str()), 0);
  EXPECT_EQ(pl_remove(path("h").c_str()), 0);
  EXPECT_EQ(pl_rmdir(path("d").c_str()), 0);
  // Removing the directory a second time fails with -1.
  EXPECT_EQ(pl_rmdir(path("d").c_str()), -1);
  os_file_stat st;
  EXPECT_EQ(pl_stat(f.c_str(), &st), -1);
  EXPECT_EQ(pl_lstat(f.c_str(), &st), -1);
  EXPECT_EQ(os_remove_or_rmdir(f.c_str()), 0);
  EXPECT_EQ(os_remove_stream2(path("nothing").c_str(), 1), -1);
}

TEST_F(OsFileUtil, ByteOrderMarkSkippedOnlyWhenPresent) {
  const std::string a = path("a"), b = path("b");
  FILE* w = fopen(a.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  // Python's utf-8-sig decoding strips the written mark, leaving only "key=1".
  EXPECT_EQ(os_file_bom_write(w), 0);
  fputs("key=1", w);
  fclose(w);
  EXPECT_EQ(run_python("print(open('" + a + "',encoding='utf-8-sig').read())"), "key=1\n");
  run_shell("printf 'k=' > '" + b + "'");
  for (const auto& [p, skipped, text] :
       {std::tuple{a, 1, "key=1"}, std::tuple{b, 0, "k="}, std::tuple{path("c"), 0, ""}}) {
    if (p == path("c")) run_shell("printf '\\357\\273' > '" + p + "'");
    FILE* r = os_fopen2(p.c_str(), "rb", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(os_file_bom_skip(r), skipped) << p;
    char buf[16] = {};
    const size_t n = fread(buf, 1, sizeof(buf) - 1, r);
    if (p == path("c")) {
      // Nothing was skipped, so both bytes of the cut mark are read as data.
      EXPECT_EQ(n, 2u);  // a cut mark is data, read from the start
    } else {
      EXPECT_STREQ(buf, text) << p;
    }
    fclose(r);
  }
}

TEST_F(OsFileUtil, ReadAllShortForms) {
  const std::string f = path("f");
  run_shell("printf abc > '" + f + "'");
  size_t len = 0;
  // Buffers from the read-all calls are released with os_free; the string form is nul-terminated.
  void* p = os_file_read_all_len(f.c_str(), &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 3u);
  os_free(p);
  char* s = os_file_read_all_str(f.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  os_free(s);
}

TEST(OsExe, NameAndDirectoryOfTheRunningTest) {
  char dir[4096], name[4096];
  ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
  const std::string exe =
      run_python("import os;print(os.path.realpath('/proc/" + std::to_string(getpid()) + "/exe'))");
  // The expected directory keeps its trailing slash, as os_exe_get_dir's output does.
  const std::string want_dir = exe.substr(0, exe.find_last_of('/') + 1);
  EXPECT_EQ(std::string(dir), want_dir);
  ASSERT_EQ(os_exe_get_name(name, sizeof(name)), 0);
  EXPECT_EQ(std::string(name) + "\n", exe);
  char tiny[4];
  // Four bytes cannot hold the directory, so the call answers -1.
  EXPECT_EQ(os_exe_get_dir(tiny, sizeof(tiny)), -1);
}

TEST(OsExe, PathOfAFileBesideTheProgram) {
  const std::string want = run_python("import os;print(os.path.join(os.path.dirname(os.path.realpath('/proc/" +
                                      std::to_string(getpid()) + "/exe')), 'zqdd.ini'))");
  char path[4096];
  ASSERT_EQ(os_exe_get_path(path, sizeof(path), "zqdd.ini"), 0);
  EXPECT_EQ(std::string(path) + "\n", want);
  ASSERT_EQ(os_exe_get_path(path, sizeof(path), "conf"), 0);
  // "zqdd.ini" plus the newline is 9 characters, so want without them is the program's directory
  // with its slash; a name without a dot still joins as a plain path component.
  EXPECT_EQ(std::string(path) + "/zqdd.ini\n", want.substr(0, want.size() - 9) + "conf/zqdd.ini\n");
}

/*
 * Tests the descriptor table that wraps files behind small integer numbers. Slots 0 to 2 hold the
 * standard handles and new files take the lowest free number. Every test starts from os_fd_init
 * and ends with os_fd_exit. Results are checked with shell and Python reads of the files and with
 * the table's own return values.
 */
#include "libpal/os/os_fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libpal/libpal.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/vfile/zqfile.h"
#include "libpal/vfile/zqfile_stream.h"
#include "support/test_util.h"
#include "tmp_dir_fixture.h"

namespace {
class OsFd : public TmpDirTest {
 protected:
  void SetUp() override {
    TmpDirTest::SetUp();
    ASSERT_EQ(os_fd_init(), 0);
  }
  void TearDown() override { os_fd_exit(); }
};

int g_stdout_calls = 0;
// Returns len + 1000, so a result of 1000 for an empty write proves this writer handled it.
ssize_t counting_write(intptr_t, const void*, size_t len) {
  ++g_stdout_calls;
  return static_cast<ssize_t>(len) + 1000;
}
}  // namespace

TEST_F(OsFd, StandardEntriesComeFirstAndNewFilesTakeTheNextNumber) {
  const std::string p = path("b.txt");
  const int fd = os_fd_open(p.c_str(), OS_O_RDWR | OS_O_CREAT);
  // The three standard entries are taken, so the first opened file gets 3.
  ASSERT_EQ(fd, 3);
  EXPECT_EQ(os_fd_write(fd, "hello world", 11), 11);
  EXPECT_EQ(os_fd_lseek(fd, 6, SEEK_SET), 6);
  char buf[8] = {};
  EXPECT_EQ(os_fd_read(fd, buf, 5), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(os_fd_pwrite(fd, "W", 1, 6), 1);
  EXPECT_EQ(os_fd_pread(fd, buf, 5, 6), 5);
  EXPECT_EQ(std::string(buf, 5), "World");
  EXPECT_EQ(os_fd_close(fd), 0);
  // A second close of the same number fails, and so do reads through it.
  EXPECT_EQ(os_fd_close(fd), -1);
  EXPECT_EQ(os_fd_read(fd, buf, 1), -1);
  // Independent view of what was written and of the creation mode.
  EXPECT_EQ(run_python("print(open('" + p + "').read())"), "hello World\n");
  // Files created without a mode get 644.
  EXPECT_EQ(run_shell("stat -c %a '" + p + "'"), "644\n");
}

TEST_F(OsFd, OutOfRangeAndEmptyEntriesFail) {
  char c;
  // Covers a negative number, a number in range but never opened, and one far past the table.
  for (int fd : {-1, 7, 100000}) {
    EXPECT_EQ(os_fd_read(fd, &c, 1), -1) << fd;
    EXPECT_EQ(os_fd_close(fd), -1) << fd;
    EXPECT_EQ(os_fd_lseek(fd, 0, SEEK_SET), -1) << fd;
  }
  EXPECT_EQ(os_fd_open(path("missing/x").c_str(), OS_O_RDONLY), -1);
}

TEST_F(OsFd, ClosingAStandardEntryFreesItsNumberButKeepsTheHandle) {
  EXPECT_EQ(os_fd_close(0), 0);
  const std::string p = path("in.txt");
  run_shell("printf abc > '" + p + "'");
  // Closing entry 0 freed its number, so the next open takes 0 again.
  EXPECT_EQ(os_fd_open(p.c_str(), OS_O_RDONLY), 0);
  char buf[4] = {};
  EXPECT_EQ(os_fd_read(0, buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(OsFd, Dup2MovesTheFileAndClosesTheOneItReplaces) {
  const std::string a = path("a"), b = path("b");
  const int fa = os_fd_open(a.c_str(), OS_O_WRONLY | OS_O_CREAT);
  const int fb = os_fd_open(b.c_str(), OS_O_WRONLY | OS_O_CREAT);
  ASSERT_GE(fa, 3);
  ASSERT_GE(fb, 3);
  EXPECT_EQ(os_fd_dup2(fa, fb), fb);
  EXPECT_EQ(os_fd_write(fb, "xyz", 3), 3);
  // dup2 moves the file rather than copying it: the source slot is emptied, so writing to it or
  // using it as a source again fails.
  EXPECT_EQ(os_fd_write(fa, "q", 1), -1);  // emptied
  EXPECT_EQ(os_fd_dup2(fa, fb), -1);
  EXPECT_EQ(os_fd_close(fb), 0);
  // a holds the three bytes. b was closed by the replacement without being written, so its size is
  // 0.
  EXPECT_EQ(run_shell("cat '" + a + "'; echo; stat -c %s '" + b + "'"), "xyz\n0\n");
}

TEST_F(OsFd, StandardHandleMovedElsewhereIsClosedOnceOnly) {
  const int fa = os_fd_open(path("a").c_str(), OS_O_WRONLY | OS_O_CREAT);
  ASSERT_GE(fa, 3);
  // The stderr handle now lives at fa. Closing fa closes it, and the reset must not close it a
  // second time.
  EXPECT_EQ(os_fd_dup2(2, fa), fa);  // the stderr handle now lives at fa
  EXPECT_EQ(os_fd_close(fa), 0);
  os_fd_reset_std();  // must not touch the closed handle (ASan would say)
}

TEST_F(OsFd, ResetStdGivesTheStdoutDriverItsOwnWriteBack) {
  // A handle of its own on the stdout driver replaces the process-wide write.
  os_file* f = os_file_open("/dev/stdout", OS_FILE_WRONLY);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(os_file_set_std_fd_proc(f, 2, nullptr, counting_write));
  g_stdout_calls = 0;
  // The process-wide stdout write has been replaced by counting_write.
  EXPECT_EQ(os_fd_write(1, "", 0), 1000);
  EXPECT_EQ(g_stdout_calls, 1);
  os_fd_reset_std();
  // After the reset, the empty write goes back to the stdout driver's own write, which returns 0
  // and leaves the counter alone.
  EXPECT_EQ(os_fd_write(1, "", 0), 0);
  EXPECT_EQ(g_stdout_calls, 1);
  EXPECT_EQ(os_stdout_file_ops.writ, &os_stdout_file_writ);
  os_file_close(f);
}

// No fixture: pl_init sets up the whole library, including zq_stdout, and pl_exit ends it.
TEST(OsFdStd, ANewFileAtOneCarriesTheVirtualStdoutAndIsReleasedAtClose) {
  temp_dir tmp("zq_osfdstd");
  ASSERT_FALSE(tmp.path.empty());
  const std::string out = tmp.path + "/out.txt";
  ASSERT_EQ(pl_init(), 0);
  ASSERT_EQ(os_fd_close(1), 0);
  // Entry 1 was freed, so the new file takes number 1 and zq_stdout writes reach it.
  ASSERT_EQ(os_fd_open(out.c_str(), OS_O_WRONLY | OS_O_CREAT), 1);
  EXPECT_NE(zqfile_fputs("via zq_stdout", zq_stdout), -1);
  EXPECT_EQ(zqfile_fflush(zq_stdout), 0);
  // Closing 1 returns zq_stdout to the standard handle, so the second flush still succeeds.
  EXPECT_EQ(os_fd_close(1), 0);  // zq_stdout goes back to the standard handle
  EXPECT_EQ(zqfile_fflush(zq_stdout), 0);
  pl_exit();
  EXPECT_EQ(run_shell("cat '" + out + "'"), "via zq_stdout\n");
}

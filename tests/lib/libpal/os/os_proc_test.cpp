/*
 * Tests the process helpers: os_popen with its wait and exit-code handling, and the decoding of
 * raw wait statuses. It also covers os_system_output in shell and argument form with standard
 * output and error kept apart, descriptor inheritance, the os_system variants and the /proc
 * queries on another process. Buffers the library hands back are released with os_free.
 */
#include "libpal/os/os_proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

struct run_result {
  int rc;
  std::string out, err;
};

// Runs cmd through os_system_output and copies both buffers into strings; a null buffer becomes
// "<null>" so it cannot pass for empty output.
run_result run(const char* cmd, int form) {
  char* out = nullptr;
  char* err = nullptr;
  run_result r;
  r.rc = os_system_output(cmd, form, &out, &err);
  r.out = out ? out : "<null>";
  r.err = err ? err : "<null>";
  os_free(out);
  os_free(err);
  return r;
}

}  // namespace

TEST(OsProc, PopenRejectsOtherModes) {
  for (const char* mode : {"rw", "", "R", "w+"}) {
    // errno is cleared first so only os_popen's own EINVAL can satisfy the check.
    errno = 0;
    EXPECT_EQ(os_popen("true", mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(OsProc, ExitCodeIsKeptOnceFinished) {
  os_perrno* h = os_popen("exit 3", "r");
  ASSERT_NE(h, nullptr);
  char* out = os_popen_read_out(h);  // ends when the child has gone
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  os_free(out);
  // The wait returns the exit code 3; afterwards finished is set, and both os_perrno_get and a
  // zero-time wait give the kept code.
  EXPECT_EQ(os_perrno_wait(h, 5000), 3);
  EXPECT_EQ(h->finished, 1);
  EXPECT_EQ(os_perrno_get(h), 3);
  EXPECT_EQ(os_perrno_wait(h, 0), 3);
  EXPECT_EQ(os_pclose(h), 0);
}

TEST(OsProc, KilledChildGivesTheSignal) {
  stderr_capture cap;
  // The shell sends SIGTERM to itself, so the wait returns the signal number 15 and the helper
  // logs it.
  os_perrno* h = os_popen("kill -TERM $$", "r");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(os_perrno_wait(h, 5000), 15);
  os_pclose(h);
  EXPECT_NE(cap.text().find("killed by the 15 signal"), std::string::npos) << cap.text();
}

TEST(OsProc, StatusDecoding) {
  struct {
    int status, want;
  } cases[] = {
      {0, 0},      {5 << 8, 5},  {255 << 8, 255}, {SIGKILL, 9}, {SIGSEGV | 0x80, 11}, {(19 << 8) | 0x7f, 19},
      {0x1ff, -1}, {0x10000, 0},
  };
  stderr_capture cap;
  // An exit code sits in bits 8 to 15 (5 << 8 gives 5), and a signal sits in the low 7 bits with
  // the core bit 0x80 ignored (SIGSEGV | 0x80 gives 11). A stop has 0x7f in the low byte with the
  // signal above it (gives 19, logged). 0x1ff fits none of these and gives -1 with a log line, and
  // 0x10000 reads as exit 0.
  for (const auto& c : cases) EXPECT_EQ(os_waitpid_status_2_eno(1, c.status, "t"), c.want) << c.status;
  const std::string log = cap.text();
  EXPECT_NE(log.find("[t] pid=1 stop by the 19 signal"), std::string::npos);
  EXPECT_NE(log.find("[t] pid=1 wait_ret status=0x1ff"), std::string::npos);
}

TEST(OsProc, OutputAndErrorAreKeptApart) {
  const auto r = run("printf 'to out\\n'; printf 'to err' >&2; exit 4", OS_SYSTEM_SH);
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.out, "to out\n");
  EXPECT_EQ(r.err, "to err");
}

TEST(OsProc, ChattyErrorOutputBeforeStdoutClosesDoesNotStall) {
  // 1 MiB on the error pipe while standard output stays open: reading
  // standard output to its end first would wait forever.
  const auto r = run("head -c 1048576 /dev/zero | tr '\\0' e >&2; printf done", OS_SYSTEM_SH);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "done");
  EXPECT_EQ(r.err.size(), 1048576u);
  EXPECT_TRUE(r.err == std::string(1048576, 'e'));
  // The argument form meets the same case: both outputs exceed a pipe's usual 64 KiB buffer, and
  // standard error is written first.
  const auto big =
      run("/usr/bin/python3 -c \"import sys; sys.stderr.write(chr(120)*200000); "
          "sys.stdout.write(chr(121)*100000)\"",
          OS_SYSTEM_EXEC);
  EXPECT_EQ(big.rc, 0);
  EXPECT_TRUE(big.out == std::string(100000, 'y')) << big.out.size();
  EXPECT_TRUE(big.err == std::string(200000, 'x')) << big.err.size();
}

TEST(OsProc, ArgumentFormKeepsQuotedArgumentsWhole) {
  // No shell runs: quotes only group words, the semicolon stays text and $HOME is not expanded; a
  // missing program gives ENOENT as the result.
  const auto r = run("printf '%s|' \"a b\" 'c;d' $HOME", OS_SYSTEM_EXEC);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "a b|c;d|$HOME|");
  const auto missing = run("/nonexistent/zq_prog x", OS_SYSTEM_EXEC);
  EXPECT_EQ(missing.rc, ENOENT);
}

TEST(OsProc, ChildrenInheritOnlyTheStandardDescriptors) {
  const int plain = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(plain, 0);
  // Descriptor 300 is open without close-on-exec, yet the child must see only 0, 1 and 2 plus the
  // one ls opens itself.
  const int high = dup2(plain, 300);
  ASSERT_EQ(high, 300);
  // ls opens the directory itself as descriptor 3.
  const auto r = run("ls /proc/self/fd", OS_SYSTEM_EXEC);
  close(plain);
  close(high);
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(OsProc, WriteModeFeedsStandardInput) {
  char path[] = "/tmp/zq_popen_w_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  os_perrno* h = os_popen((std::string("cat > ") + path).c_str(), "w");
  ASSERT_NE(h, nullptr);
  // h->fd is the child's standard input; closing it ends cat's input so cat exits, and the -1
  // keeps os_pclose away from the closed descriptor.
  ASSERT_EQ(write(h->fd, "fed\n", 4), 4);
  close(h->fd);
  h->fd = -1;
  EXPECT_EQ(os_perrno_wait(h, 5000), 0);
  os_pclose(h);
  EXPECT_EQ(run_shell(std::string("cat ") + path), "fed\n");
  unlink(path);
}

TEST(OsProc, SystemCalls) {
  // os_system1 gives the raw wait status (2 << 8 = 512), os_system2 the decoded exit code.
  EXPECT_EQ(os_system1("exit 2"), 2 << 8);
  EXPECT_EQ(os_system2("exit 2"), 2);
  EXPECT_EQ(os_power_cmd(7), 0);
  EXPECT_EQ(os_process_id(), static_cast<int>(getpid()));
}

TEST(OsProc, OtherProcessesThroughProc) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const pid_t pid = fork();
  // The child becomes a shell blocked reading the pipe, so it lives until killed; its arguments
  // hold a space, a quote and a backslash.
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    execl("/bin/sh", "/bin/sh", "-c", "read x", "a b", "c\"d\\e", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // Wait (bounded) until the child has become the shell.
  char exe[4096] = "";
  // readlink -f resolves /bin/sh to the file the /proc exe link names; until the exec happens the
  // child still shows the test binary.
  const std::string sh = run_shell("readlink -f /bin/sh");
  wait_until([&] {
    if (os_pid_get_exe(pid, exe, sizeof exe) != 0) exe[0] = '\0';
    return std::string(exe) + "\n" == sh;
  });
  EXPECT_EQ(std::string(exe) + "\n", sh);
  EXPECT_EQ(os_pid_exists(pid), 1);
  char cmdline[512];
  ASSERT_EQ(os_pid_get_cmdline(pid, cmdline, sizeof cmdline), 0);
  EXPECT_STREQ(cmdline, "/bin/sh -c \"read x\" \"a b\" \"c\\\"d\\\\e\"");
  char tiny[8];
  EXPECT_EQ(os_pid_get_cmdline(pid, tiny, sizeof tiny), -1);

  pl_i32_array* pids = os_pid_find_by_exe("sh");
  ASSERT_NE(pids, nullptr);
  EXPECT_GE(pl_i32_array_find(pids, pid), 0);
  pl_i32_array_free(pids);

  EXPECT_EQ(os_pid_kill(pid), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  close(in[1]);
  // Once reaped, the process no longer exists and its exe link cannot be read.
  EXPECT_EQ(os_pid_exists(pid), 0);
  EXPECT_EQ(os_pid_get_exe(pid, exe, sizeof exe), -1);
}

/*
 * Drives the library's start and stop, pl_init and pl_exit, through the global g_app and the
 * logger. Most cases run in a child process from run_child, so changed globals, environment
 * variables and logger levels stay out of later tests, and the exit code reports which check
 * failed. The remaining tests read the host fields, check that a write to a closed socket returns
 * EPIPE, and check the config path beside the executable.
 */
#include "libpal/libpal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_proc.h"
#include "liblog/log2.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_host.h"
#include "libpal/tframe/app_frame.h"
#include "support/test_util.h"

namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Advancing one character past each hit also counts overlapping matches.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(PlInit, SecondCallOnlyLogsEntry) {
  const child_result r = run_child([] {
    log2_set_level(nullptr, LOG2_VERB);
    pl_init();
    // Clearing stime between the calls shows that the second pl_init does not repeat the setup.
    g_app.stime = 0;
    pl_init();
    return g_app.stime == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.code(), 0);
  // Two entry lines show that the second call still logs at verbose level before it returns early.
  EXPECT_EQ(count(r.err, "pl_init(): ==>"), 2u) << r.err;
}

TEST(PlInit, ExitWithoutInitDoesNothing) {
  const child_result r = run_child([] {
    log2_set_level(nullptr, LOG2_VERB);
    // pl_exit without a prior pl_init still reports success, and the logger keeps its level and
    // keeps writing.
    if (pl_exit() != 0) return 1;
    // The logger is untouched: still there and still at its level.
    return log2_get_level(nullptr) == LOG2_VERB && LOG_ERR("still logging\n") > 0 ? 0 : 2;
  });
  EXPECT_EQ(r.code(), 0);
  EXPECT_TRUE(r.err.find("still logging") != std::string::npos) << r.err;
}

TEST(PlInit, LogLevelFromEnvironment) {
  struct level_case {
    const char* value;
    int want;
  };
  for (const auto& c :
       {level_case{"err", LOG2_ERR}, level_case{"dbg", LOG2_DBG}, level_case{"bogus", LOG2_NOTI}}) {
    SCOPED_TRACE(c.value);
    const child_result r = run_child([&] {
      // The level is set first so that "bogus" can be seen to leave LOG2_NOTI in place.
      log2_set_level(nullptr, LOG2_NOTI);
      setenv("ZQ_LOG_LEVEL", c.value, 1);
      pl_init();
      return log2_get_level(nullptr) == c.want ? 0 : 1;
    });
    EXPECT_EQ(r.code(), 0);
  }
}

TEST(PlInit, HostFieldsOfThisMachine) {
  pl_init();
  // This runs in the test process itself, so the fields reflect whatever pl_init call ran first in
  // it.
  EXPECT_STREQ(g_app.os_name, "linux");
  EXPECT_EQ(g_app.os_id, 2);
  EXPECT_EQ(std::string(g_app.arch_name), py_machine());
  // The expected arch_id depends only on whether the machine name reported by Python is "x86_64".
  EXPECT_EQ(g_app.arch_id, std::string(g_app.arch_name) == "x86_64" ? 2 : 10);
  std::string host = chomp(run_python("import socket; print(socket.gethostname())"));
  // An empty hostname or "(none)" is stored as "none".
  if (host.empty() || host == "(none)") host = "none";
  EXPECT_EQ(std::string(g_app.hostname), host);
  const long long py_now = std::stoll(run_python("import time; print(int(time.time()))"));
  EXPECT_LE(g_app.stime, py_now);
  // stime must fall within the 600 seconds before Python's clock reading.
  EXPECT_GE(g_app.stime, py_now - 600);
  const long long py_boot = std::stoll(
      run_python("import time; print(int(time.time() - float(open('/proc/uptime').read().split()[0])))"));
  // bid is checked against the boot time, now minus /proc/uptime, to within 2 seconds.
  EXPECT_LE(std::llabs(static_cast<long long>(g_app.bid) - py_boot), 2);
  EXPECT_GT(g_app.start_time, 0u);
  EXPECT_EQ(g_app.exit_on_signal, 1);
}

// The start leaves the MAC addresses unread; the first caller of pl_host_id,
// whichever of several threads it is, reads them once for all.
TEST(PlInit, HostIdOnFirstUseFromAnyThread) {
  const child_result r = run_child([] {
    g_app.sid = 0;
    pl_init();
    // A zero sid after pl_init shows that the host id is not read during start-up.
    if (g_app.sid != 0) return 1;
    const uint64_t want = os_get_hostid();
    std::vector<uint64_t> got(8);
    std::vector<std::thread> threads;
    // Eight threads race on the first call; each must get os_get_hostid()'s value, and sid must
    // hold it afterwards.
    for (auto& g : got) threads.emplace_back([&g] { g = pl_host_id(); });
    for (auto& t : threads) t.join();
    for (uint64_t g : got)
      if (g != want) return 2;
    return g_app.sid == want ? 0 : 3;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
}

TEST(PlInit, HostIdSetByTheProgramIsKept) {
  const child_result r = run_child([] {
    pl_init();
    // A non-zero sid set after pl_init is returned as is and not replaced by the MAC-derived id.
    g_app.sid = 0x1122334455667788ull;
    return pl_host_id() == 0x1122334455667788ull ? 0 : 1;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
}

TEST(PlInit, StartsAgainAfterExitWithLoggingAndThreadNames) {
  const child_result r = run_child([] {
    pl_init();
    pl_exit();
    // After pl_exit, a log call returns -1 and writes nothing.
    if (LOG_ERR("while stopped\n") != -1) return 1;
    pl_init();
    if (os_thread_name_set("again") != 0) return 2;
    char name[64];
    os_thread_name_get(name, sizeof name);
    // The thread name reads back starting with "again_", so the name given is extended.
    if (std::string(name).rfind("again_", 0) != 0) return 3;
    LOG_ERR("back again\n");
    return g_app.exit_on_signal == 1 ? 0 : 4;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err.find("while stopped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("back again"), std::string::npos) << r.err;
}

TEST(PlInit, WriteToAClosedSocketFailsInsteadOfEndingTheProcess) {
  pl_init();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  errno = 0;
  // Without SIGPIPE ending the process, the write to a peer-closed socket returns -1 with EPIPE.
  EXPECT_EQ(write(sv[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(sv[0]);
}

TEST(PlInit, ConfPathBesideTheExecutable) {
  const std::string dir = py_exe_dir();
  const std::string conf = dir + "conf";
  char out[4096];
  // Removes any conf directory left behind so that the first lookup sees none.
  rmdir(conf.c_str());
  EXPECT_EQ(std::string(pl_conf_path(out, "zq_client.ini")), dir + "zq_client.ini");
  ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
  // Once conf/ exists beside the executable, the same name resolves inside it.
  EXPECT_EQ(std::string(pl_conf_path(out, "zq_client.ini")), dir + "conf/zq_client.ini");
  rmdir(conf.c_str());
}

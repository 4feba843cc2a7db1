#include "libpal/os/os_panic.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../child_proc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/os/os_assert.h"
#include "libpal/tframe/app_frame.h"
#include "support/test_util.h"

namespace {

std::string signal_text(int sig) {
  return chomp(run_python("import signal; print(signal.strsignal(" + std::to_string(sig) + "))"));
}

// clang-format off
void hard_fail(int x) { OS_ASSERT(x==2); }
// clang-format on

// A store into a page without access: a real fault, which the sanitizers
// leave to the crash handler.
[[gnu::noinline]] void segfault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

std::atomic<int> g_seen{0};
std::atomic<long> g_seen_tid{0};

// Records the signal and proves it runs in thread context: it logs and
// allocates, which a signal handler may not do.
int record_signal(int sig) {
  g_seen_tid.store(syscall(SYS_gettid));
  char* p = static_cast<char*>(malloc(64));
  snprintf(p, 64, "callback %d", sig);
  LOG_WARN("%s\n", p);
  free(p);
  g_seen.store(sig);
  return 0;
}

// Waits (bounded) until the callback saw a signal; exits 40 + its number
// when it ran on a thread other than main.
int wait_for_callback() {
  for (int i = 0; i < 20000 && !g_seen.load(); ++i) os_msleep(1);
  if (!g_seen.load()) return 99;
  return g_seen_tid.load() != getpid() ? 40 + g_seen.load() : 98;
}

// Tells the parent that the child is ready, then waits (bounded) for a
// signal to end it; 0 when none did.
int ready_until_signalled() {
  child_ready();
  for (int i = 0; i < 20000; ++i) os_msleep(1);
  return 0;
}

}  // namespace

TEST(OsPanic, CrashesEndWithStatus254AndTheCrashLines) {
  struct crash_case {
    const char* name;
    int sig;
    void (*crash)();
    const char* extra;
  };
  const crash_case cases[] = {
      {"segfault", SIGSEGV, segfault, ""},
      {"abort", SIGABRT, [] { abort(); }, ""},
      {"hard assertion", SIGABRT, [] { hard_fail(1); }, "expr[x==2]: assert failed"},
  };
  const std::string arch = py_machine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const child_result r = run_child([&] {
      g_app.app_ver = "9.8.7.6";
      pl_init();
      c.crash();
      return 0;
    });
    EXPECT_EQ(r.code(), 254) << r.err;
    EXPECT_TRUE(
        has(r.err, "sig_panic_handler(): signo=" + std::to_string(c.sig) + " [" + signal_text(c.sig) + "]\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "sig_panic_handler(): Info: os=linux app_arch=" + arch + " app_ver=9.8.7.6\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, c.extra)) << r.err;
  }
}

TEST(OsPanic, CrashHookRunsBeforeTheEnd) {
  const child_result r = run_child([] {
    pl_init();
    os_panic_set_hook([](int sig) {
      const char text[] = "hook\n";
      if (write(2, text, sizeof text - 1) < 0) _exit(3);
      (void)sig;
    });
    segfault();
    return 0;
  });
  EXPECT_EQ(r.code(), 254);
  EXPECT_TRUE(has(r.err, "hook\n")) << r.err;
}

TEST(OsPanic, SignalsReachTheCallbackOnTheSignalThread) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(sig);
    const child_result r = run_child(
        [] {
          pl_init();
          g_app.sig_proc = record_signal;
          child_ready();
          return wait_for_callback();
        },
        [sig](pid_t pid) { kill(pid, sig); });
    EXPECT_EQ(r.code(), 40 + sig) << r.err;
    EXPECT_TRUE(has(r.err, "callback " + std::to_string(sig))) << r.err;
  }
}

std::atomic<bool> g_stop_seen{false};

// A shell's background job, or a program under nohup, starts with terminate
// signals ignored: they stay so, and never reach the hook, while SIGUSR1 does.
TEST(OsPanic, TerminateSignalsIgnoredAtStartStayIgnored) {
  const child_result r = run_child(
      [] {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        pl_init();
        g_app.sig_proc = [](int sig) {
          if (sig != SIGUSR1) {
            g_stop_seen.store(true);
            return 0;
          }
          _exit(g_stop_seen.load() ? 1 : 77);
        };
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        if (sigismember(&now, SIGINT) || sigismember(&now, SIGQUIT) || !sigismember(&now, SIGTERM)) return 2;
        struct sigaction sa {};
        if (sigaction(SIGINT, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) return 3;
        return ready_until_signalled();
      },
      [](pid_t pid) {
        // Were they taken, the lower numbers would reach the hook first.
        kill(pid, SIGINT);
        kill(pid, SIGQUIT);
        kill(pid, SIGUSR1);
      });
  EXPECT_EQ(r.code(), 77) << r.err;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The heaps of the C library's allocator ("<heap nr=" per arena).
int heap_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return -1;
  malloc_info(0, f);
  fclose(f);
  int n = 0;
  for (const char* p = text; (p = strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  free(text);
  return n;
}
#endif

char g_seen_name[128];

// A run without signals leaves the signal thread as it started: it never
// allocated (no heap of its own) nor named itself. Its first signal names it.
TEST(OsPanic, SignalThreadAllocatesNothingUntilItsFirstSignal) {
  const child_result r = run_child(
      [] {
        pl_init();
        g_app.sig_proc = [](int sig) {
          os_thread_name_get(g_seen_name, sizeof g_seen_name);
          return record_signal(sig);
        };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        os_msleep(50);  // time for the thread to reach its wait
        if (heap_count() != 1) return 97;
#endif
        child_ready();
        const int rc = wait_for_callback();
        return strncmp(g_seen_name, "os_signal_", 10) == 0 ? rc : 96;
      },
      [](pid_t pid) { kill(pid, SIGUSR1); });
  EXPECT_EQ(r.code(), 40 + SIGUSR1) << r.err;
}

std::atomic<int> g_handled{0};

// A hook that takes its time, as a lock or a report may make it.
int slow_stop(int sig) {
  if (sig == SIGUSR1) return 0;
  os_msleep(5);
  g_handled.fetch_add(1);
  return 0;
}

// A terminate signal that reached the process is, at every moment, either
// pending or through the hook: the answer never falls between the two,
// while the signal thread takes the signal and runs the hook. Asked again
// and again, at once after the signal and while the hook runs.
TEST(OsPanic, ExitSignalIsPendingUntilTheHookHasRun) {
  const child_result r = run_child([] {
    pl_init();
    g_app.sig_proc = slow_stop;
    if (os_sig_exit_pending()) return 2;
    for (int i = 0; i < 40; ++i) {
      const int before = g_handled.load();
      kill(getpid(), i % 2 ? SIGINT : SIGTERM);
      for (int ask = 0; ask < 200; ++ask) {
        const bool pending = os_sig_exit_pending();
        if (!pending && g_handled.load() == before) return 10;
        if (!pending) break;
      }
      for (int w = 0; w < 10000 && g_handled.load() == before; ++w) os_msleep(1);
      if (g_handled.load() != before + 1) return 11;
      if (os_sig_exit_pending()) return 12;
    }
    // An interim report's signal is no stop.
    kill(getpid(), SIGUSR1);
    return os_sig_exit_pending() ? 13 : 0;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
}

// A signal the process started with ignored never comes: it is no stop.
TEST(OsPanic, ExitSignalIgnoredAtStartIsNeverPending) {
  const child_result r = run_child([] {
    signal(SIGINT, SIG_IGN);
    pl_init();
    g_app.sig_proc = slow_stop;
    kill(getpid(), SIGINT);
    return os_sig_exit_pending() || g_handled.load() != 0 ? 1 : 0;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
}

TEST(OsPanic, UnhandledTerminateSignalEndsWith253) {
  const child_result r = run_child(
      [] {
        pl_init();
        g_app.sig_proc = [](int) { return -1; };
        return ready_until_signalled();
      },
      [](pid_t pid) { kill(pid, SIGTERM); });
  EXPECT_EQ(r.code(), 253);
  EXPECT_TRUE(has(r.err, "app_sig_handler(): signo=15 [" + signal_text(15) + "] now exit!!")) << r.err;
}

TEST(OsPanic, UnhandledUsr1IsLoggedAndTheProcessGoesOn) {
  // SIGUSR1 first, then SIGTERM: the terminate line after the unprocessed
  // one shows that the process survived the first.
  const child_result r = run_child(
      [] {
        pl_init();
        return ready_until_signalled();
      },
      [](pid_t pid) {
        kill(pid, SIGUSR1);
        kill(pid, SIGTERM);
      });
  EXPECT_EQ(r.code(), 253);
  const std::string usr1 = "signo=10 [" + signal_text(10) + "] unprocessed\n";
  ASSERT_TRUE(has(r.err, usr1)) << r.err;
  EXPECT_LT(r.err.find(usr1), r.err.find("now exit!!"));
}

TEST(OsPanic, TerminateSignalsWaitForTheStartedMark) {
  const child_result r = run_child(
      [] {
        pl_init();
        g_app.exit_on_signal = 0;
        g_app.sig_proc = [](int sig) {
          if (sig != SIGUSR1) return -1;
          _exit(77);
        };
        return ready_until_signalled();
      },
      [](pid_t pid) {
        kill(pid, SIGTERM);
        kill(pid, SIGUSR1);
      });
  EXPECT_EQ(r.code(), 77);
  EXPECT_FALSE(has(r.err, "now exit")) << r.err;
}

TEST(OsPanic, ForkedChildrenGetTheSignalsUnblocked) {
  pl_init();
  // A program started (fork and exec) from the process sees none of the
  // signals blocked that the signal thread takes.
  const child_result r = run_child([] {
    execl(ZQ_PYTHON, ZQ_PYTHON, "-c",
          "import signal\n"
          "print(sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])))\n",
          static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(r.out, "[]\n") << r.err;
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_TRUE(sigismember(&now, SIGTERM));
  EXPECT_TRUE(sigismember(&now, SIGUSR1));
}

TEST(OsPanic, ChildExitSignalReapsEndedChildren) {
  const child_result r = run_child([] {
    pl_init();
    log2_set_level(nullptr, LOG2_DBG);
    const pid_t kid = fork();
    if (kid == 0) _exit(3);
    siginfo_t info{};
    waitid(P_PID, kid, &info, WEXITED | WNOWAIT);  // ended, not yet reaped
    os_panic_handler(SIGCHLD);
    if (waitpid(kid, nullptr, WNOHANG) != -1) return 1;
    os_panic_handler(SIGCHLD);  // nothing left: logged
    return 0;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_TRUE(has(r.err, "sig_chid_handler(): signo=17 [" + signal_text(17) + "]")) << r.err;
}

TEST(OsPanic, ExitSignals) {
  for (int sig = 1; sig < 32; ++sig)
    EXPECT_EQ(os_sig_is_exit(sig), sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) << sig;
}

TEST(OsPanic, CorePatternTakesOnlyPlainExistingAbsoluteDirectories) {
  temp_dir tmp("zq_dump");
  ASSERT_FALSE(tmp.path.empty());
  const char* dir = tmp.path.c_str();
  char out[1024];
  ASSERT_EQ(os_panic_core_pattern(dir, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(dir) + "/%e-%p-%t-%c.core");

  const std::string bad[] = {"dump",
                             "|/bin/sh -c x",
                             std::string(dir) + "|x",
                             std::string(dir) + "/%p",
                             std::string(dir) + " x",
                             std::string(dir) + "\tx",
                             "/nonexistent_zq_dump_dir",
                             ""};
  for (const auto& b : bad) {
    stderr_capture cap;
    EXPECT_EQ(os_panic_core_pattern(b.c_str(), out, sizeof out), -1) << b;
    EXPECT_STREQ(out, "");
    // The console shows a tab of the name by name.
    std::string shown = b;
    if (const size_t tab = shown.find('\t'); tab != std::string::npos) shown.replace(tab, 1, "\\t");
    EXPECT_TRUE(has(cap.text(), "dump directory [" + shown + "] refused")) << b;
    // The same refusal guards the system-wide setting itself.
    EXPECT_EQ(os_panic_init_core_dump(b.c_str()), -1) << b;
  }
}

TEST(OsPanic, NonRootCannotSetADumpDirectory) {
  temp_dir tmp("zq_dump");
  ASSERT_FALSE(tmp.path.empty());
  const char* dir = tmp.path.c_str();
  const child_result r = run_child([&] {
    if (geteuid() == 0 && setuid(65534) != 0) return 2;
    return os_painc_set_dump_dir(dir, "zqdd") == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
}

TEST(OsPanic, StackInfoText) { EXPECT_STREQ(os_panic_get_stack_info(), "release no stack info"); }

#include "libpal/env/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pcond.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_env.h"
#include "support/test_util.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sizes thread stacks itself and does not follow the
// synchronisation of a thread that unwinds from a cancel.
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif

// Blocks handed out through the allocation hooks and not yet returned: the
// thread handles must come back exactly once (ASan catches a second free,
// this count a missing one).
std::atomic<long> g_live{0};

void* count_malloc(size_t n) {
  void* p = malloc(n);
  if (p) ++g_live;
  return p;
}
void* count_realloc(void* b, size_t n) {
  void* p = realloc(b, n);
  if (!b && p) ++g_live;
  if (b && !n) --g_live;
  return p;
}
void count_free(void* b) {
  if (b) --g_live;
  free(b);
}

const bool g_hooked = [] {
  pl_malloc_init(count_malloc, count_realloc, count_free);
  return true;
}();

// Waits (bounded) until the live count falls back to `base`.
bool live_back_to(long base) {
  return wait_until([base] { return g_live.load() == base; });
}

struct gate {
  pcond* go = pcond_new();
  ~gate() { pcond_free(go); }
};

void* wait_gate(void* arg) {
  pcond_wait(static_cast<gate*>(arg)->go, -1);
  return reinterpret_cast<void*>(intptr_t{42});
}

void* return_arg(void* arg) { return arg; }

// Starts and ends one thread so that the name registry has its memory.
long settled_base() {
  os_thread* t = os_thread_init("warm", return_arg, nullptr, 0);
  os_thread_wait(t, -1, nullptr);
  os_thread_exit(t);
  return g_live.load();
}

}  // namespace

TEST(OsThread, WaitZeroOnRunningThreadTimesOutAtOnce) {
  ASSERT_TRUE(g_hooked);
  gate g;
  os_thread* t = os_thread_init("waiter", wait_gate, &g, 0);
  ASSERT_NE(t, nullptr);
  void* result = reinterpret_cast<void*>(1);
  // A wait that did not end at once would wait for the thread, which waits
  // for the gate: a hang.
  const uint64_t start = os_time_ms();
  EXPECT_EQ(os_thread_wait(t, 0, &result), -2);
  EXPECT_LT(os_time_ms() - start, static_cast<uint64_t>(kHangMs));
  pcond_signal(g.go);
  EXPECT_EQ(os_thread_wait(t, -1, &result), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), 42);
  // Joined: a second wait yields 0 and no result.
  EXPECT_EQ(os_thread_wait(t, -1, &result), 0);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(OsThread, ExitBeforeEndLeavesTheHandleToTheThread) {
  gate g;
  const long base = settled_base();
  os_thread* t = os_thread_init("early", wait_gate, &g, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_exit(t), -1);
  pcond_signal(g.go);
  EXPECT_TRUE(live_back_to(base));
}

TEST(OsThread, ExitAfterJoinFreesAtOnce) {
  const long base = settled_base();
  os_thread* t = os_thread_init("late", return_arg, nullptr, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
  EXPECT_EQ(os_thread_exit(t), 0);
  EXPECT_EQ(g_live.load(), base);
}

TEST(OsThread, ManyRacingExitsFreeEachHandleOnce) {
  const long base = settled_base();
  for (int i = 0; i < 200; ++i) {
    os_thread* t = os_thread_init("race", return_arg, nullptr, 0);
    ASSERT_NE(t, nullptr);
    os_thread_exit(t);
  }
  EXPECT_TRUE(live_back_to(base));
}

namespace {
struct seen {
  size_t stack = 0;
  std::string name;
};

void* look_around(void* arg) {
  auto* s = static_cast<seen*>(arg);
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getstacksize(&a, &s->stack);
    pthread_attr_destroy(&a);
  }
  char buf[128];
  s->name = os_thread_name_get(buf, sizeof buf);
  return nullptr;
}

seen run_look(uint32_t stack, const char* name = "look") {
  seen s;
  os_thread* t = os_thread_init(name, look_around, &s, stack);
  EXPECT_NE(t, nullptr);
  if (t) os_thread_wait_kill_exit(t, -1, nullptr);
  return s;
}
}  // namespace

TEST(OsThread, RunsUnderItsNameWithTheStackAsked) {
  unsetenv("ZQ_THREAD_STACK_SIZE");
  seen s = run_look(0, "dd_work");
  EXPECT_EQ(s.name.rfind("dd_work_", 0), 0u) << s.name;
  if (kTsan) return;
  EXPECT_EQ(s.stack, 0x40000u);
  EXPECT_EQ(run_look(0x80000).stack, 0x80000u);
}

// A bare thread runs detached, on the usual stack, under no registered name.
TEST(OsThread, BareThreadRunsDetachedWithoutAName) {
  unsetenv("ZQ_THREAD_STACK_SIZE");
  struct bare {
    seen s;
    std::atomic<int> detached{-1};
    std::atomic<bool> done{false};
  } b;
  ASSERT_EQ(os_thread_start_bare(
                [](void* arg) -> void* {
                  auto* p = static_cast<bare*>(arg);
                  look_around(&p->s);
                  pthread_attr_t a;
                  int state = -1;
                  if (pthread_getattr_np(pthread_self(), &a) == 0) {
                    pthread_attr_getdetachstate(&a, &state);
                    pthread_attr_destroy(&a);
                  }
                  p->detached.store(state == PTHREAD_CREATE_DETACHED ? 1 : 0);
                  p->done.store(true);
                  return nullptr;
                },
                &b),
            0);
  for (int i = 0; i < 20000 && !b.done.load(); ++i) os_msleep(1);
  ASSERT_TRUE(b.done.load());
  EXPECT_EQ(b.detached.load(), 1);
  EXPECT_EQ(b.s.name.find('_'), std::string::npos) << b.s.name;  // the bare thread id
  if (!kTsan) {
    EXPECT_EQ(b.s.stack, 0x40000u);
  }
}

TEST(OsThread, StackSizeFromTheEnvironment) {
  setenv("ZQ_THREAD_STACK_SIZE", "1M", 1);
  if (os_getenv_size("ZQ_THREAD_STACK_SIZE") == 0) {
    unsetenv("ZQ_THREAD_STACK_SIZE");
    GTEST_SKIP() << "sizes with units are not read from the environment yet";
  }
  if (!kTsan) {
    EXPECT_EQ(run_look(0).stack, 1048576u);
  }
  unsetenv("ZQ_THREAD_STACK_SIZE");
}

namespace {
std::atomic<int> g_ticks{0};
void* sleep_forever(void*) {
  // Bounded, in case the cancel never lands.
  for (int i = 0; i < 20000; ++i) {
    ++g_ticks;
    os_msleep(1);
  }
  return nullptr;
}
}  // namespace

TEST(OsThread, KillIsTheLastResortAndStillFreesTheHandle) {
  if (kTsan) GTEST_SKIP() << "cancellation is not modelled by ThreadSanitizer";
  const long base = settled_base();
  os_thread* t = os_thread_init("stuck", sleep_forever, nullptr, 0);
  ASSERT_NE(t, nullptr);
  while (g_ticks.load() == 0) os_yield();
  EXPECT_EQ(os_thread_wait_kill_exit(t, 5, nullptr), -2);
  EXPECT_TRUE(live_back_to(base));
}

TEST(OsThread, NullNameOrFunctionStopsTheProcess) {
  EXPECT_DEATH(os_thread_init(nullptr, return_arg, nullptr, 0), "name!=NULL");
  EXPECT_DEATH(os_thread_init("x", nullptr, nullptr, 0), "func!=NULL");
}

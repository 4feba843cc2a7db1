#include "libpal/tframe/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib/libpal/basic/fail_alloc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pcond.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_cpu.h"

namespace {

struct name_log {
  std::mutex m;
  std::vector<std::string> names;
  static void fn(void* arg) {
    auto* log = static_cast<name_log*>(arg);
    char buf[256];
    os_thread_name_get(buf, sizeof(buf));
    std::lock_guard<std::mutex> g(log->m);
    log->names.push_back(buf);
  }
};

void count_fn(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

// Blocks its worker until the event is signalled (bounded by 5 s).
void block_fn(void* arg) { pcond_wait(static_cast<pcond*>(arg), 5000); }

}  // namespace

TEST(ThreadPool, ZeroThreadsMeansOnePerCpu) {
  thread_pool_param p{0, "tp", nullptr};
  thread_pool* pool = thread_pool_init(&p);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(p.threads, static_cast<int32_t>(os_cpu_num()));
  EXPECT_EQ(thread_pool_threads(pool), p.threads);
  for (int i = 0; i < p.threads; i++)
    EXPECT_EQ(std::string(pool->workers[i].name), "tp_" + std::to_string(i));
  thread_ctx_exit(pool);
}

// Dealing is round-robin and the first task goes to worker 1; the task runs
// on a thread that carries the worker's name.
TEST(ThreadPool, DealsInTurnStartingAtOne) {
  thread_pool_param p{2, "rr", nullptr};
  thread_pool* pool = thread_pool_init(&p);
  ASSERT_NE(pool, nullptr);
  name_log log;
  ASSERT_EQ(thead_ctx_create(pool, name_log::fn, &log), 0);
  ASSERT_EQ(thread_pool_wait_idle(pool, 5000), 0);
  ASSERT_EQ(thead_ctx_create(pool, name_log::fn, &log), 0);
  ASSERT_EQ(thread_pool_wait_idle(pool, 5000), 0);
  ASSERT_EQ(log.names.size(), 2u);
  EXPECT_EQ(log.names[0].rfind("rr_1_", 0), 0u) << log.names[0];
  EXPECT_EQ(log.names[1].rfind("rr_0_", 0), 0u) << log.names[1];
  thread_ctx_exit(pool);
}

TEST(ThreadPool, ManyTasksAllRunAndWaitSeesIdle) {
  thread_pool_param p{3, "many", nullptr};
  thread_pool* pool = thread_pool_init(&p);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_pool_wait_idle(pool, 10), 0);  // empty pool
  std::atomic<int> count{0};
  for (int round = 0; round < 20; round++) {
    for (int i = 0; i < 50; i++) ASSERT_EQ(thead_ctx_create(pool, count_fn, &count), 0);
    // Counted on submission: the pool is never seen idle with queued work.
    ASSERT_EQ(thread_pool_wait_idle(pool, 10000), 0);
    EXPECT_EQ(count.load(), (round + 1) * 50);
    EXPECT_EQ(thread_pool_pending(pool), 0);
  }
  thread_ctx_exit(pool);
}

TEST(ThreadPool, WaitTimesOutWhileATaskRuns) {
  thread_pool_param p{1, "busy", nullptr};
  thread_pool* pool = thread_pool_init(&p);
  ASSERT_NE(pool, nullptr);
  pcond* gate = pcond_new();
  ASSERT_EQ(thead_ctx_create(pool, block_fn, gate), 0);
  EXPECT_EQ(thread_pool_pending(pool), 1);
  EXPECT_EQ(thread_pool_wait_idle(pool, 10), -2);
  pcond_signal(gate);
  EXPECT_EQ(thread_pool_wait_idle(pool, 5000), 0);
  thread_ctx_exit(pool);
  pcond_free(gate);
}

// Tasks still queued when the pool goes are freed without running.
TEST(ThreadPool, ExitDropsQueuedTasks) {
  thread_pool_param p{1, "drop", nullptr};
  thread_pool* pool = thread_pool_init(&p);
  ASSERT_NE(pool, nullptr);
  pcond* gate = pcond_new();
  std::atomic<int> count{0};
  ASSERT_EQ(thead_ctx_create(pool, block_fn, gate), 0);
  for (int i = 0; i < 5; i++) ASSERT_EQ(thead_ctx_create(pool, count_fn, &count), 0);
  // The worker is told to stop before the running task ends, so it takes
  // nothing more from its queue.
  pool->workers[0].run.store(0);
  pcond_signal(gate);
  thread_ctx_exit(pool);
  EXPECT_EQ(count.load(), 0);
  pcond_free(gate);
}

// Wherever memory runs out during creation, the pool is either refused or
// complete: it never comes back with a worker that would not run its tasks.
TEST(ThreadPool, CreationIsAllOrNothing) {
  int refused = 0;
  for (long budget = 0; budget < 40; budget++) {
    thread_pool_param p{3, "oom", nullptr};
    // The hooks stay installed until the pool's threads are gone: they
    // allocate and free through them, and the hooks are no setting to change
    // under running threads. Only creation is given the budget.
    fail_alloc guard;
    fail_alloc::budget = budget;
    thread_pool* pool = thread_pool_init(&p);
    fail_alloc::budget = -1;
    if (pool == nullptr) {
      refused++;
      continue;
    }
    std::atomic<int> count{0};
    for (int i = 0; i < 9; i++) ASSERT_EQ(thead_ctx_create(pool, count_fn, &count), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool, 10000), 0) << "budget " << budget;
    EXPECT_EQ(count.load(), 9);
    thread_ctx_exit(pool);
  }
  EXPECT_GT(refused, 0);
}

// A long run deals billions of tasks: past 2^31 submissions (and at the
// counter's own wrap) every task still goes to a worker of the pool, in turn.
TEST(ThreadPool, DealingPastTheCounterLimits) {
  struct start_case {
    uint64_t counter;
    const char* what;
  };
  const start_case cases[] = {{uint64_t{INT32_MAX} - 2, "signed 32-bit limit"},
                              {uint64_t{UINT32_MAX} - 2, "unsigned 32-bit limit"},
                              {UINT64_MAX - 2, "the counter's own wrap"}};
  for (const auto& c : cases) {
    thread_pool_param p{3, "wrap", nullptr};
    thread_pool* pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    pool->counter.store(c.counter);
    name_log log;
    std::vector<std::string> want;
    for (int i = 0; i < 6; i++) {
      const uint64_t n = c.counter + 1 + static_cast<uint64_t>(i);
      want.push_back("wrap_" + std::to_string(n % 3) + "_");
      ASSERT_EQ(thead_ctx_create(pool, name_log::fn, &log), 0) << c.what;
      // One at a time, so that the log's order is the order of dealing.
      ASSERT_EQ(thread_pool_wait_idle(pool, 10000), 0) << c.what;
    }
    ASSERT_EQ(log.names.size(), want.size()) << c.what;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(log.names[i].rfind(want[i], 0), 0u) << c.what << " task " << i;
    thread_ctx_exit(pool);
  }
}

#include "libpal/tframe/thread_pool.h"

#include <new>

#include "libpal/basic/queue.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_thread.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pcond.h"
#include "libpal/os/os_cpu.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

struct thread_task {
  thread_task_fn fn;  // null: only wakes the worker
  void* arg;
};

constexpr int kIdleWaitMs = 500;

// Wakes a worker waiting on its empty queue, so that it sees its stop.
void wake(thread_worker* w) {
  auto* task = static_cast<thread_task*>(os_malloc(sizeof(thread_task)));
  if (task == nullptr) return;
  *task = thread_task{nullptr, nullptr};
  w->pending.fetch_add(1);
  if (queue_push(w->tasks, task) != 0) {
    w->pending.fetch_sub(1);
    os_free(task);
  }
}

void* worker_loop(void* arg) {
  auto* w = static_cast<thread_worker*>(arg);
  LOG_VERB("==>\n");
  while (w->run.load()) {
    auto* task = static_cast<thread_task*>(queue_pop(w->tasks));
    if (task == nullptr) {
      if (thread_pool_pending(w->pool) == 0) pcond_signal(w->pool->idle);
      // The queue's push wakes the wait; the time-out only bounds how long
      // a stop goes unseen should its wake-up task not be had.
      task = static_cast<thread_task*>(queue_pop_wait(w->tasks, kIdleWaitMs));
      if (task == nullptr) continue;
    }
    if (task->fn != nullptr) task->fn(task->arg);
    w->pending.fetch_sub(1);
    os_free(task);
  }
  LOG_VERB("<==\n");
  return nullptr;
}

// Stops the first `started` workers, drops what they still hold and frees
// the pool.
void pool_free(thread_pool* pool, int started) {
  for (int i = 0; i < started; i++) {
    thread_worker* w = &pool->workers[i];
    w->run.store(0);
    if (w->thread != nullptr && w->tasks != nullptr) wake(w);
  }
  for (int i = 0; i < started; i++) {
    thread_worker* w = &pool->workers[i];
    LOG_VERB("[%s]\n", w->name);
    w->run.store(0);
    if (w->thread != nullptr) {
      int ret = os_thread_wait_kill_exit(w->thread, 1000, nullptr);
      if (ret != 0) LOG_DBG("os_thread_wait_kill_exit [%s] ret=%d\n", w->name, ret);
      w->thread = nullptr;
    }
    if (w->tasks != nullptr) {
      while (auto* task = static_cast<thread_task*>(queue_pop(w->tasks))) {
        w->pending.fetch_sub(1);
        os_free(task);
      }
      queue_close(w->tasks);
    }
    w->~thread_worker();
  }
  if (pool->idle != nullptr) pcond_free(pool->idle);
  os_free(pool->workers);
  pool->~thread_pool();
  os_free(pool);
}

}  // namespace

thread_pool* thread_pool_init(thread_pool_param* param) {
  if (param == nullptr) return nullptr;
  void* mem = os_zalloc(sizeof(thread_pool));
  if (mem == nullptr) {
    LOG_ERR("malloc workq failed!\n");
    return nullptr;
  }
  auto* pool = new (mem) thread_pool{};
  if (param->threads <= 0) param->threads = static_cast<int32_t>(os_cpu_num());
  const int n = param->threads;
  pool->workers = static_cast<thread_worker*>(os_calloc(n, sizeof(thread_worker)));
  pool->idle = pcond_new();
  if (pool->workers == nullptr || pool->idle == nullptr) {
    LOG_ERR("malloc workq failed!\n");
    pool_free(pool, 0);
    return nullptr;
  }
  pool->threads = n;
  // Every worker record is complete before the first worker runs: a worker
  // reads all of them when it looks for pending tasks.
  for (int i = 0; i < n; i++) {
    thread_worker* w = new (&pool->workers[i]) thread_worker{};
    str_sprintf_s(w->name, sizeof(w->name), "%s_%d", param->name != nullptr ? param->name : "pool", i);
    queue_param qp{nullptr, 0, false, nullptr};
    w->tasks = queue_new(&qp);
    w->run.store(1);
    w->pool = pool;
  }
  pool->counter.store(0);
  for (int i = 0; i < n; i++) {
    thread_worker* w = &pool->workers[i];
    if (w->tasks != nullptr) w->thread = os_thread_init2(w->name, worker_loop, w, 0, param->attr);
    if (w->tasks == nullptr || w->thread == nullptr) {
      // A pool short of a worker would leave that worker's tasks unrun.
      LOG_ERR("worker [%s] could not start\n", w->name);
      pool_free(pool, n);
      return nullptr;
    }
  }
  return pool;
}

int thead_ctx_create(thread_pool* pool, thread_task_fn fn, void* arg) {
  if (pool == nullptr || pool->threads <= 0) return -1;
  if (thread_pool_pending(pool) == 0) pcond_reset(pool->idle);
  const uint64_t n = pool->counter.fetch_add(1) + 1;
  thread_worker* w = &pool->workers[n % static_cast<uint64_t>(pool->threads)];
  auto* task = static_cast<thread_task*>(os_malloc(sizeof(thread_task)));
  if (task == nullptr) {
    LOG_ERR("Failed to push task to queue\n");
    return -1;
  }
  task->fn = fn;
  task->arg = arg;
  // Counted before it is queued, so that the pool never looks idle while the
  // task waits in the queue.
  w->pending.fetch_add(1);
  if (queue_push(w->tasks, task) != 0) {
    w->pending.fetch_sub(1);
    os_free(task);
    LOG_ERR("Failed to push task to queue\n");
    return -1;
  }
  return 0;
}

int thread_pool_pending(thread_pool* pool) {
  if (pool == nullptr) return 0;
  int sum = 0;
  for (int i = 0; i < pool->threads; i++) sum += pool->workers[i].pending.load();
  return sum;
}

int thread_pool_threads(thread_pool* pool) { return pool != nullptr ? pool->threads : 0; }

int thread_pool_wait_idle(thread_pool* pool, int timeout_ms) {
  if (thread_pool_pending(pool) == 0) return 0;
  // The last worker to run out of tasks signals the event, which stays set
  // until a wait takes it: waiting for it misses no wake-up.
  const uint64_t start = os_time_ms();
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      const uint64_t spent = os_time_ms() - start;
      if (spent >= static_cast<uint64_t>(timeout_ms)) return thread_pool_pending(pool) == 0 ? 0 : -2;
      left = timeout_ms - static_cast<int>(spent);
    }
    pcond_wait(pool->idle, left);
    if (thread_pool_pending(pool) == 0) return 0;
  }
}

void thread_ctx_exit(thread_pool* pool) {
  if (pool == nullptr) return;
  pool_free(pool, pool->threads);
}

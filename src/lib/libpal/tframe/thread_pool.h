// Thread pool: small tasks (a function and its argument) on a fixed set of
// named workers.
//
// Each worker has its own unbounded queue and tasks are dealt to the workers
// in turn, without looking at their load. A pool-wide count of pending tasks
// (queued or running) tells the submitter when everything has run;
// thread_pool_wait_idle waits for that. A pool has one submitter: submit and
// wait from one thread.
#pragma once

#include <atomic>
#include <cstdint>

struct os_thread;
struct pcond;
struct queue;
struct thread_pool;

using thread_task_fn = void (*)(void* arg);

struct thread_pool_param {
  int32_t threads;       // 0: one worker per processor (written back)
  const char* name;      // workers are named "<name>_<index>"
  const uint32_t* attr;  // thread attribute for os_thread_init2; may be null
};

struct thread_worker {
  std::atomic<int32_t> run;
  os_thread* thread;
  queue* tasks;
  std::atomic<int32_t> pending;  // queued or running on this worker
  char name[256];
  thread_pool* pool;
};

struct thread_pool {
  int32_t threads;
  // Submissions, for round-robin dealing. Unsigned and 64 bits wide: a long
  // diff deals billions of tasks, and the index it gives is never negative.
  std::atomic<uint64_t> counter;
  thread_worker* workers;
  pcond* idle;  // auto-reset; signalled by a worker that finds nothing pending
};

// The pool with its workers running, or null (logged) when memory, a queue
// or a worker thread could not be had.
thread_pool* thread_pool_init(thread_pool_param* param);

// Queues fn(arg) on the next worker in turn. 0, or -1 when the task could
// not be allocated or queued. fn runs on the worker; the pool frees only its
// own task record.
int thead_ctx_create(thread_pool* pool, thread_task_fn fn, void* arg);

// 0 once no task is pending, -2 when timeout_ms passed first (negative:
// no limit).
int thread_pool_wait_idle(thread_pool* pool, int timeout_ms);

// Tasks queued or running in the whole pool (0 = idle).
int thread_pool_pending(thread_pool* pool);
int thread_pool_threads(thread_pool* pool);

// Stops every worker (a running task gets one second to finish before its
// worker is cancelled), drops the queued tasks without running them and
// frees the pool.
void thread_ctx_exit(thread_pool* pool);

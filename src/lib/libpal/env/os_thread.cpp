#include "libpal/env/os_thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_safe.h"

struct os_thread {
  pthread_t thread{};
  // Set once the system thread has been joined or detached through the handle.
  std::atomic<uint32_t> detached{0};
  // Set by the thread when its function has returned.
  std::atomic<uint32_t> done{0};
  // One reference for the starter, one for the thread; the side that drops
  // the last one frees the handle. Two flags cannot decide that on their own:
  // both sides could see the other's flag set and both free.
  std::atomic<uint32_t> refs{2};
};

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's instrumented frames take several times a release
// build's stack: a device opened inside another (a write cache over an
// HTTP(S) URL) runs past 256 KiB there, where a release build needs some
// 150 KiB.
constexpr uint32_t kDefaultStack = 0x400000;
#else
constexpr uint32_t kDefaultStack = 0x40000;
#endif

struct start_rec {
  char name[256];
  bool has_attr;
  uint32_t attr[2];
  os_thread_fn fn;
  void* arg;
  os_thread* handle;
};

void handle_free(os_thread* t) {
  t->~os_thread();
  os_free(t);
}

// Drops one reference; true when it was the last and the handle is gone.
bool handle_release(os_thread* t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  handle_free(t);
  return true;
}

// Marks the handle joined or detached; true for the caller that did it.
bool mark_detached(os_thread* t) {
  uint32_t expected = 0;
  return t->detached.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
}

// The thread's side of the end of its life. Runs also when the thread is
// cancelled, so that a cancelled thread still lets go of its handle.
class thread_end {
 public:
  explicit thread_end(os_thread* t) : t_(t) {}
  ~thread_end() {
    os_thread_name_del();
    t_->done.store(1, std::memory_order_seq_cst);
    handle_release(t_);
  }
  thread_end(const thread_end&) = delete;
  thread_end& operator=(const thread_end&) = delete;

 private:
  os_thread* t_;
};

uint32_t stack_size_of(uint32_t asked) {
  if (asked) return asked;
  const auto env = static_cast<uint32_t>(os_getenv_size("ZQ_THREAD_STACK_SIZE"));
  if (env) {
    LOG_VERB("ZQ_ENV_STACK_SIZE=%d\n", static_cast<int>(env));
    return env;
  }
  return kDefaultStack;
}

}  // namespace

void* os_thread_entry(void* start) {
  // No cancellation until the handle is in the care of `end`.
  int old_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  auto* rec = static_cast<start_rec*>(start);
  os_thread_name_set(rec->name);
  const os_thread_fn fn = rec->fn;
  void* const arg = rec->arg;
  thread_end end(rec->handle);
  os_free(rec);
  pthread_setcancelstate(old_state, nullptr);
  return fn(arg);
}

namespace {
// pthread_create with the stack size of stack_size_of(stack_size); the
// caller logs a failure with its own words.
int spawn(pthread_t* thread, bool detached, uint32_t stack_size, os_thread_fn fn, void* arg) {
  pthread_attr_t pa;
  pthread_attr_init(&pa);
  pthread_attr_setdetachstate(&pa, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  const uint32_t stack = stack_size_of(stack_size);
  const int sret = pthread_attr_setstacksize(&pa, stack);
  if (sret != 0) LOG_WARN("stack size %u refused (ret=%d), using the default\n", stack, sret);
  const int ret = pthread_create(thread, &pa, fn, arg);
  pthread_attr_destroy(&pa);
  return ret;
}
}  // namespace

os_thread* os_thread_init2(const char* name, os_thread_fn func, void* arg, uint32_t stack_size,
                           const uint32_t* attr) {
  // clang-format off
  OS_ASSERT(name!=NULL);
  OS_ASSERT(func!=NULL);
  // clang-format on
  void* mem = os_zalloc(sizeof(os_thread));
  auto* rec = static_cast<start_rec*>(os_zalloc(sizeof(start_rec)));
  if (!mem || !rec) {
    os_free(mem);
    os_free(rec);
    return nullptr;
  }
  auto* t = new (mem) os_thread;
  str_safecopy_trunc(rec->name, sizeof rec->name, name);
  if (attr) {
    rec->has_attr = true;
    rec->attr[0] = attr[0];
    rec->attr[1] = attr[1];
  }
  rec->fn = func;
  rec->arg = arg;
  rec->handle = t;

  const int ret = spawn(&t->thread, false, stack_size, os_thread_entry, rec);
  if (ret != 0) {
    errno = ret;
    LOG_ERRNO("pthread_create name:%s error: ", name);
    handle_free(t);
    os_free(rec);
    return nullptr;
  }
  return t;
}

int os_thread_start_bare(os_thread_fn fn, void* arg) {
  pthread_t thread;
  const int ret = spawn(&thread, true, 0, fn, arg);
  if (ret != 0) {
    errno = ret;
    LOG_ERRNO("pthread_create error: ");
    return -1;
  }
  return 0;
}

os_thread* os_thread_init(const char* name, os_thread_fn fn, void* arg, uint32_t stack_size) {
  return os_thread_init2(name, fn, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread* t, int timeout_ms, void** result) {
  if (result) *result = nullptr;
  if (t->detached.load(std::memory_order_seq_cst)) return 0;
  // Without a time limit the join itself waits: no polling while a long
  // job runs.
  const uint64_t start = os_time_ms();
  while (timeout_ms != -1 && !t->done.load(std::memory_order_seq_cst)) {
    if (os_time_ms() - start >= static_cast<uint64_t>(timeout_ms)) return -2;
    os_msleep(1);
  }
  void* value = nullptr;
  const int ret = pthread_join(t->thread, &value);
  if (ret != 0) {
    LOG_WARN("pthread_join ret=%d failed\n", ret);
    if (mark_detached(t)) pthread_detach(t->thread);
    return -1;
  }
  mark_detached(t);
  if (result) *result = value;
  return 0;
}

int os_thread_exit(os_thread* t) {
  if (!t) return -1;
  if (mark_detached(t)) pthread_detach(t->thread);
  return handle_release(t) ? 0 : -1;
}

int os_thread_kill(os_thread* t) {
  if (!t) return -1;
  // A detached thread may be gone and its id reused: never aim at it.
  if (t->detached.load(std::memory_order_seq_cst) || t->done.load(std::memory_order_seq_cst)) return -1;
  return pthread_cancel(t->thread) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread* t, int timeout_ms, void** result) {
  const int ret = os_thread_wait(t, timeout_ms, result);
  if (ret < 0) os_thread_kill(t);
  os_thread_exit(t);
  return ret;
}

#define LOG_TAG "dd_a"
#include "libdd/dd_ahead.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include "libpal/env/malloc.h"
#include "libpal/env/os_thread.h"

struct dd_ahead {
  dd_ahead_read_fn read = nullptr;
  void* arg = nullptr;
  uint8_t* spare = nullptr;
  uint32_t size = 0;
  os_thread* thread = nullptr;
  std::mutex lock;
  std::condition_variable work;  // the thread waits for a request or the end
  std::condition_variable done;  // the owner waits for the read in flight
  // Under lock: a read asked for and not yet finished; its result not yet
  // taken or dropped; the owner waiting; the thread to end.
  bool pending = false;
  bool ready = false;
  bool waiting = false;
  bool quit = false;
  int64_t offset = 0;
  uint32_t len = 0;
  int64_t result = 0;
};

namespace {

constexpr size_t kPage = 4096;

void* ahead_thread(void* p) {
  auto* a = static_cast<dd_ahead*>(p);
  std::unique_lock<std::mutex> hold(a->lock);
  while (true) {
    a->work.wait(hold, [a] { return a->quit || a->pending; });
    if (a->quit) break;
    const int64_t offset = a->offset;
    const uint32_t len = a->len;
    hold.unlock();
    // The spare buffer and the device belong to this thread until the read
    // is marked finished.
    const int64_t r = a->read(a->arg, a->spare, len, offset);
    hold.lock();
    a->result = r;
    a->pending = false;
    a->ready = true;
    if (a->waiting) a->done.notify_one();
  }
  return nullptr;
}

// Waits until no read is in flight; the lock is held.
void wait_idle(dd_ahead* a, std::unique_lock<std::mutex>& hold) {
  if (!a->pending) return;
  a->waiting = true;
  a->done.wait(hold, [a] { return !a->pending; });
  a->waiting = false;
}

}  // namespace

dd_ahead* dd_ahead_new(uint32_t size, dd_ahead_read_fn read, void* arg, const uint32_t* thread_attr) {
  if (size == 0 || read == nullptr) return nullptr;
  void* mem = os_malloc(sizeof(dd_ahead));
  if (mem == nullptr) return nullptr;
  auto* a = new (mem) dd_ahead{};
  a->read = read;
  a->arg = arg;
  a->size = size;
  a->spare = static_cast<uint8_t*>(os_malloc_align(size, kPage));
  if (a->spare != nullptr) a->thread = os_thread_init2("dd_ahead", ahead_thread, a, 0, thread_attr);
  if (a->thread == nullptr) {
    dd_ahead_free(a);
    return nullptr;
  }
  return a;
}

bool dd_ahead_start(dd_ahead* a, int64_t offset, uint32_t len) {
  if (a == nullptr || len == 0 || len > a->size || offset < 0) return false;
  {
    std::lock_guard<std::mutex> hold(a->lock);
    if (a->pending || a->ready) return false;
    a->offset = offset;
    a->len = len;
    a->pending = true;
  }
  a->work.notify_one();
  return true;
}

int dd_ahead_take(dd_ahead* a, int64_t offset, uint32_t len, uint8_t** buf, int64_t* result) {
  if (a == nullptr) return 0;
  std::unique_lock<std::mutex> hold(a->lock);
  if (!a->pending && !a->ready) return 0;
  wait_idle(a, hold);
  a->ready = false;
  if (a->offset != offset || a->len != len) return -1;
  std::swap(*buf, a->spare);
  *result = a->result;
  return 1;
}

bool dd_ahead_drop(dd_ahead* a) {
  if (a == nullptr) return false;
  std::unique_lock<std::mutex> hold(a->lock);
  const bool had = a->pending || a->ready;
  wait_idle(a, hold);
  a->ready = false;
  return had;
}

void dd_ahead_free(dd_ahead* a) {
  if (a == nullptr) return;
  if (a->thread != nullptr) {
    {
      std::unique_lock<std::mutex> hold(a->lock);
      wait_idle(a, hold);
      a->quit = true;
    }
    a->work.notify_one();
    os_thread_wait(a->thread, -1, nullptr);
    os_thread_exit(a->thread);
  }
  os_free_align(a->spare);
  a->~dd_ahead();
  os_free(a);
}

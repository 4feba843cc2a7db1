#include "libpal/env/tid_name.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/string/str_safe.h"

namespace {

enum state : int { kNone = 0, kFailed = 1, kReady = 2, kFreed = 3 };

struct entry {
  uint64_t tid;
  char text[64];
};

// Threads live in the dozens, so a flat array searched in order is enough.
struct registry {
  os_mutex* lock = nullptr;
  entry* items = nullptr;
  size_t count = 0;
  size_t cap = 0;
};

std::atomic<int> g_state{kNone};
registry g_reg;
// Serialises creation and exit of the registry itself.
std::mutex g_life;

int create_locked() {
  g_state = kFailed;
  g_reg.lock = os_mutex_new();
  if (!g_reg.lock) {
    LOG_ERR("mutex_malloc filed\n");
    return -1;
  }
  g_reg = registry{g_reg.lock};
  g_state = kReady;
  return 0;
}

// Creates the registry on first use (state 0 only).
bool ready() {
  if (g_state.load() == kNone) {
    std::lock_guard<std::mutex> l(g_life);
    if (g_state.load() == kNone) create_locked();
  }
  return g_state.load() == kReady;
}

entry* find(uint64_t tid) {
  for (size_t i = 0; i < g_reg.count; ++i)
    if (g_reg.items[i].tid == tid) return &g_reg.items[i];
  return nullptr;
}

}  // namespace

uint64_t os_gettid() { return static_cast<uint64_t>(syscall(SYS_gettid)); }
uint64_t os_getpid() { return static_cast<uint64_t>(getpid()); }

int os_thread_name_init() {
  std::lock_guard<std::mutex> l(g_life);
  const int s = g_state.load();
  if (s == kReady || s == kFailed) return s == kReady ? 0 : -1;
  return create_locked();
}

int os_thread_name_set(const char* name) {
  if (!ready()) return -1;
  // Formatted before the lock: an overflow logs, and logging reads the
  // registry.
  os_timespec now{};
  os_gettime(&now);
  uint8_t seed[16] = {};
  memcpy(seed, &now.sec, 8);
  memcpy(seed + 8, &now.nsec, 4);
  char text[64];
  str_sprintf_s(text, sizeof text, "%s_%04x", name ? name : "", hash_crc16(seed, sizeof seed, 0));

  const uint64_t tid = os_gettid();
  std::lock_guard<std::mutex> l(g_life);
  if (g_state.load() != kReady) return -1;
  os_mutex_guard g(g_reg.lock);
  entry* e = find(tid);
  if (!e) {
    if (g_reg.count == g_reg.cap) {
      const size_t cap = g_reg.cap ? g_reg.cap * 2 : 16;
      auto* items = static_cast<entry*>(os_realloc(g_reg.items, cap * sizeof(entry)));
      if (!items) return -1;
      g_reg.items = items;
      g_reg.cap = cap;
    }
    e = &g_reg.items[g_reg.count++];
    e->tid = tid;
  }
  memcpy(e->text, text, sizeof text);
  return 0;
}

char* os_thread_name_get(char* buf, size_t size) {
  const uint64_t tid = os_gettid();
  char text[64] = "";
  if (ready()) {
    std::lock_guard<std::mutex> l(g_life);
    if (g_state.load() == kReady) {
      os_mutex_guard g(g_reg.lock);
      if (const entry* e = find(tid)) memcpy(text, e->text, sizeof text);
    }
  }
  if (text[0])
    str_sprintf_s(buf, size, "%s_%llu", text, static_cast<unsigned long long>(tid));
  else
    str_sprintf_s(buf, size, "%llu", static_cast<unsigned long long>(tid));
  return buf;
}

int os_thread_name_del() {
  const uint64_t tid = os_gettid();
  std::lock_guard<std::mutex> l(g_life);
  if (g_state.load() != kReady) return 0;
  os_mutex_guard g(g_reg.lock);
  if (entry* e = find(tid)) *e = g_reg.items[--g_reg.count];
  return 0;
}

void os_thread_name_exit() {
  std::lock_guard<std::mutex> l(g_life);
  if (g_state.load() != kReady) {
    if (g_state.load() == kFailed) g_state = kFreed;
    return;
  }
  os_mutex_free(g_reg.lock);
  os_free(g_reg.items);
  g_reg = registry{};
  g_state = kFreed;
}

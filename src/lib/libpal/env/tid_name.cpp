#include "libpal/env/tid_name.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "libpal/basic/pl_map.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

enum state : int { kNone = 0, kFailed = 1, kReady = 2, kFreed = 3 };

// Thread id -> registered text. The map has no lock of its own: the
// registry mutex guards it.
struct registry {
  os_mutex* lock = nullptr;
  pl_map* names = nullptr;
};

std::atomic<int> g_state{kNone};
registry g_reg;
// Serialises creation and exit of the registry itself.
std::mutex g_life;
// Set while this thread holds g_life: a log line written from there (a
// failed creation, an allocation failure) asks for this thread's name and
// must get the bare id instead of a deadlock.
thread_local bool t_in_life = false;

class life_lock {
 public:
  life_lock() : l_(g_life) { t_in_life = true; }
  ~life_lock() { t_in_life = false; }

 private:
  std::lock_guard<std::mutex> l_;
};
// Set while this thread holds the registry mutex. A log line written from
// there (an allocation failure inside the map) asks for this thread's name;
// it gets the bare id instead of a deadlock.
thread_local bool t_holding = false;

// Holds the registry mutex for a scope.
class hold {
 public:
  hold() : g_(g_reg.lock) { t_holding = true; }
  ~hold() { t_holding = false; }

 private:
  os_mutex_guard g_;
};

int create_locked() {
  g_state = kFailed;
  g_reg.lock = os_mutex_new();
  if (!g_reg.lock) {
    LOG_ERR("mutex_malloc filed\n");
    return -1;
  }
  g_reg.names = pl_map_new_dict(PL_MAP_VAL_TEXT);
  if (!g_reg.names) {
    LOG_ERR("pl_map_new filed\n");
    os_mutex_free(g_reg.lock);
    g_reg.lock = nullptr;
    return -1;
  }
  g_state = kReady;
  return 0;
}

// Creates the registry on first use (state 0 only).
// A thread that finds creation under way waits for it on the lock rather
// than taking "creating" for "failed".
bool ready() {
  if (g_state.load() == kReady) return true;
  if (t_in_life) return false;
  life_lock l;
  if (g_state.load() == kNone) create_locked();
  return g_state.load() == kReady;
}

// Thread ids are positive 32-bit values: integer keys of the map.
const void* key_of(uint64_t tid) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(static_cast<uint32_t>(tid)));
}

}  // namespace

uint64_t os_gettid() { return static_cast<uint64_t>(syscall(SYS_gettid)); }
uint64_t os_getpid() { return static_cast<uint64_t>(getpid()); }

int os_thread_name_init() {
  life_lock l;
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
  life_lock l;
  if (g_state.load() != kReady) return -1;
  hold h;
  return pl_map_set(g_reg.names, key_of(tid), text);
}

char* os_thread_name_get(char* buf, size_t size) {
  const uint64_t tid = os_gettid();
  char text[64] = "";
  if (!t_holding && !t_in_life && ready()) {
    life_lock l;
    if (g_state.load() == kReady) {
      hold h;
      if (const auto* v = static_cast<const char*>(pl_map_get(g_reg.names, key_of(tid))))
        str_safecopy_trunc(text, sizeof text, v);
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
  life_lock l;
  if (g_state.load() != kReady) return 0;
  hold h;
  pl_map_del(g_reg.names, key_of(tid));
  return 0;
}

void os_thread_name_exit() {
  life_lock l;
  if (g_state.load() != kReady) {
    if (g_state.load() == kFailed) g_state = kFreed;
    return;
  }
  pl_map_free(g_reg.names);
  os_mutex_free(g_reg.lock);
  g_reg = registry{};
  g_state = kFreed;
}

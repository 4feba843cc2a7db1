/*
 * Counts processors. os_cpu_num asks sysconf once and caches the answer. os_cpu_usable counts the
 * affinity mask at each call and falls back to os_cpu_num.
 */
#include "libpal/os/os_cpu.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>

uint32_t os_cpu_num() {
  // 0 means not asked yet; a racing first call only repeats the query.
  static std::atomic<uint32_t> cached{0};
  uint32_t n = cached.load(std::memory_order_relaxed);
  if (n != 0) return n;
  long v = sysconf(_SC_NPROCESSORS_ONLN);
  if (v <= 0) v = sysconf(_SC_NPROCESSORS_CONF);
  n = v > 0 ? static_cast<uint32_t>(v) : 1;
  cached.store(n, std::memory_order_relaxed);
  return n;
}

uint32_t os_cpu_usable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return os_cpu_num();
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<uint32_t>(n) : os_cpu_num();
}

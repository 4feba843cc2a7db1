#include "libpal/os/os_cpu.h"

#include <unistd.h>

#include <atomic>

uint32_t os_cpu_num() {
  static std::atomic<uint32_t> cached{0};
  uint32_t n = cached.load(std::memory_order_relaxed);
  if (n != 0) return n;
  long v = sysconf(_SC_NPROCESSORS_ONLN);
  if (v <= 0) v = sysconf(_SC_NPROCESSORS_CONF);
  n = v > 0 ? static_cast<uint32_t>(v) : 1;
  cached.store(n, std::memory_order_relaxed);
  return n;
}

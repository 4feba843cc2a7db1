#include "libpal/hash/hash_cpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {
bool detect() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
#else
  return false;
#endif
}
const bool g_has_ni = detect();
std::atomic<bool> g_off{false};
}  // namespace

bool hash_cpu_sha_ni() { return g_has_ni && !g_off.load(std::memory_order_relaxed); }
void hash_cpu_sha_ni_disable(bool off) { g_off.store(off, std::memory_order_relaxed); }

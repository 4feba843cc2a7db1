#include "libpal/hash/hash_cpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {
struct features {
  bool sha_ni = false;
  bool avx2 = false;
  bool avx512 = false;
};

features detect() {
  features f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
  // The OS must save the XMM and YMM registers on a context switch.
  bool ymm_saved = false, zmm_saved = false;
  if (osxsave && avx) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm_saved = (lo & 6u) == 6u;
    // And for AVX-512 the mask registers and all 32 ZMM registers.
    zmm_saved = (lo & 0xe6u) == 0xe6u;
  }
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  f.sha_ni = ssse3 && sse41 && (b & (1u << 29));
  const bool bmi1 = b & (1u << 3), avx2 = b & (1u << 5), bmi2 = b & (1u << 8);
#if defined(__x86_64__)  // the AVX2 block functions are built for x86-64 only
  f.avx2 = ymm_saved && avx2 && bmi1 && bmi2;
  const bool avx512f = b & (1u << 16), avx512vl = b & (1u << 31);
  f.avx512 = f.avx2 && zmm_saved && avx512f && avx512vl;
#else
  (void)ymm_saved, (void)zmm_saved, (void)avx2, (void)bmi1, (void)bmi2;
#endif
#endif
  return f;
}
// Asked by the first digest, not at every start of the program.
const features& cpu() {
  static const features f = detect();
  return f;
}
std::atomic<bool> g_portable{false};
std::atomic<bool> g_avx2_only{false};
}  // namespace

bool hash_cpu_sha_ni() {
  return cpu().sha_ni && !g_portable.load(std::memory_order_relaxed) &&
         !g_avx2_only.load(std::memory_order_relaxed);
}
bool hash_cpu_avx2() { return cpu().avx2 && !g_portable.load(std::memory_order_relaxed); }
bool hash_cpu_avx512() {
  return cpu().avx512 && hash_cpu_avx2() && !g_avx2_only.load(std::memory_order_relaxed);
}
void hash_cpu_force_avx2(bool on) { g_avx2_only.store(on, std::memory_order_relaxed); }
void hash_cpu_force_portable(bool on) { g_portable.store(on, std::memory_order_relaxed); }

/*
 * Two process-wide generators: a 32-bit xorshift whose one atomic word is shared by rand_seed,
 * rand_xorshift32 and the string fillers, and a 31-word lagged additive generator with its own
 * seed and step. rand_u32 and rand_range draw on the C library's rand() instead.
 */
#include "libpal/hash/rand.h"

#include <atomic>
#include <cstdlib>

#include "libpal/pal_log.h"

namespace {
// Any non-zero start works; zero is the generator's one fixed point.
constexpr uint32_t kNonZero = 2463534242u;
std::atomic<uint32_t> g_xs{kNonZero};

struct lagged {
  uint32_t w[31];
  int i, j;
};
lagged g_lag = {{}, 3, 0};

// Fills size - 1 bytes from the first n characters of set, one xorshift draw each; n must not
// exceed the length of set.
char* rand_str(char* out, size_t size, const char* set, uint32_t n) {
  if (!out || size <= 1) return out;
  for (size_t i = 0; i + 1 < size; ++i) out[i] = set[rand_xorshift32() % n];
  out[size - 1] = '\0';
  return out;
}
}  // namespace

void rand_seed(uint32_t value) {
  // A value of 1 would give the zero state, so it maps to kNonZero.
  const uint32_t s = value - 1;
  g_xs.store(s ? s : kNonZero, std::memory_order_relaxed);
}

uint32_t rand_xorshift32() {
  uint32_t x = g_xs.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  g_xs.store(x, std::memory_order_relaxed);
  return x;
}

uint32_t rand_u32() {
  const auto hi = static_cast<uint32_t>(rand());
  const auto lo = static_cast<uint32_t>(rand());
  return (hi << 16) | (lo & 0xFFFF);
}

uint32_t rand_range(uint32_t min, uint32_t max) {
  if (max <= min) {
    LOG_ERR("rand_range: empty range min=%u max=%u\n", min, max);
    return min;
  }
  // Example: span 10 gives reject = 2^32 mod 10 = 6, and the 4294967290 accepted values split
  // evenly over the ten residues.
  const uint32_t span = max - min;
  // Values below 2^32 mod span would make the low residues more likely.
  const uint32_t reject = static_cast<uint32_t>(-span) % span;
  uint32_t r;
  do r = rand_u32();
  while (r < reject);
  return min + r % span;
}

char* rand_str_alnum(char* out, size_t size) {
  return rand_str(out, size, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 62);
}

char* rand_str_hex(char* out, size_t size) { return rand_str(out, size, "0123456789abcdef", 16); }

void rand_lagged_seed(uint64_t seed) {
  uint64_t s = seed;
  for (auto& w : g_lag.w) {
    s = s * 6364136223846793005ULL + 1;
    w = static_cast<uint32_t>(s >> 32);
  }
  // Forcing one odd word keeps the table from being all even.
  g_lag.w[0] |= 1;
  g_lag.i = 3;
  g_lag.j = 0;
}

uint32_t rand_lagged_next() {
  g_lag.w[g_lag.i] += g_lag.w[g_lag.j];
  const uint32_t r = g_lag.w[g_lag.i] >> 1;
  g_lag.i = (g_lag.i + 1) % 31;
  g_lag.j = (g_lag.j + 1) % 31;
  return r;
}

#include "libpal/hash/rand.h"

#include <atomic>
#include <cstdlib>

namespace {

// Any non-zero start works; zero is the generator's one fixed point.
constexpr uint32_t kDefaultState = 2463534242u;

// Relaxed: racing callers may draw the same value, which fills tolerate.
std::atomic<uint32_t> g_state{kDefaultState};

}  // namespace

void rand_seed(uint32_t value) {
  const uint32_t s = value - 1;
  g_state.store(s ? s : kDefaultState, std::memory_order_relaxed);
}

uint32_t rand_xorshift32() {
  uint32_t x = g_state.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  g_state.store(x, std::memory_order_relaxed);
  return x;
}

uint32_t rand_u32() {
  const auto hi = static_cast<uint32_t>(rand());
  const auto lo = static_cast<uint32_t>(rand());
  return (hi << 16) | (lo & 0xFFFFu);
}

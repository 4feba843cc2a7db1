// What the AVX2 block functions of SHA-1 and SHA-256 share: two blocks'
// message schedules run at once in the two halves of the YMM registers,
// four words per step, and are stored with their round constants for the
// scalar rounds to read. x86-64 only; every function here has the function
// attribute SHA_AVX2_TARGET. Internal.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#define SHA_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define SHA_AVX2_INLINE SHA_AVX2_TARGET inline __attribute__((always_inline))

template <int N>
SHA_AVX2_INLINE __m256i sha_avx2_rotl(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}

// Big-endian words 4i..4i+3 of the block at p (low half) and of the one at q.
SHA_AVX2_INLINE __m256i sha_avx2_load(const uint8_t* p, const uint8_t* q, int i) {
  const __m256i bswap =
      _mm256_broadcastsi128_si256(_mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL));
  return _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + 16 * i),
                                                 reinterpret_cast<const __m128i*>(p + 16 * i)),
                             bswap);
}

// Stores words 4i..4i+3 of both blocks plus their constants `k` at
// wab[8i..8i+7]: block A's four, then block B's.
SHA_AVX2_INLINE void sha_avx2_store(__m256i w, __m256i k, int i, uint32_t* wab) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(wab + 8 * i), _mm256_add_epi32(w, k));
  // The rounds then read the words back as memory operands: cheaper than
  // the compiler's extractions from the vector registers.
  __asm__ volatile("" ::: "memory");
}

// Runs two_blocks(state, p, q, both, wab) over the blocks in pairs, then
// the last one alone (q == p, both false), and wipes the prepared words,
// which are derived from the input.
template <size_t WORDS, void (*two_blocks)(uint32_t*, const uint8_t*, const uint8_t*, bool, uint32_t*)>
SHA_AVX2_INLINE void sha_avx2_blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  alignas(32) uint32_t wab[2 * WORDS];
  for (; blocks >= 2; blocks -= 2, data += 128) two_blocks(state, data, data + 64, true, wab);
  if (blocks) two_blocks(state, data, data, false, wab);
  std::memset(wab, 0, sizeof(wab));
  __asm__ __volatile__("" : : "r"(wab) : "memory");
}

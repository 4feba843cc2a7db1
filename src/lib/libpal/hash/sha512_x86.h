// The SHA-512 block function for x86-64 CPUs with AVX2 and BMI2, shared by
// sha512_avx2.cpp and sha512_avx512.cpp, which include it once each with
// SHA512_TARGET (the function attribute of every function here) and
// SHA512_AVX512 (1: the schedule's sigmas on AVX-512VL rotates and
// three-input logic, which cut the vector work of a pair of words by about
// a third; 0: shifts, a byte shuffle and exclusive ors). Internal.
//
// The message schedule of two blocks runs at once in the two halves of the
// YMM registers, interleaved with the scalar rounds of the first block; the
// second block's rounds then only read their prepared words. rorx and andn
// keep the rounds free of register copies.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "libpal/hash/hash_cpu.h"

#define SHA512_INLINE SHA512_TARGET inline __attribute__((always_inline))

namespace {
using std::rotr;

// Words 2i and 2i+1 of both blocks from the eight pairs before them; x[j & 7]
// holds pair j. Writes the pair back into x and returns it plus its constants.
SHA512_INLINE __m256i schedule_pair(__m256i x[8], int i) {
  const __m256i w15 = _mm256_alignr_epi8(x[(i + 1) & 7], x[i & 7], 8);
  const __m256i w7 = _mm256_alignr_epi8(x[(i + 5) & 7], x[(i + 4) & 7], 8);
  const __m256i w2 = x[(i + 7) & 7];
#if SHA512_AVX512
  const __m256i s0 = _mm256_ternarylogic_epi64(_mm256_ror_epi64(w15, 1), _mm256_ror_epi64(w15, 8),
                                               _mm256_srli_epi64(w15, 7), 0x96);  // a ^ b ^ c
  const __m256i s1 = _mm256_ternarylogic_epi64(_mm256_ror_epi64(w2, 19), _mm256_ror_epi64(w2, 61),
                                               _mm256_srli_epi64(w2, 6), 0x96);
#else
  // Rotating by a whole byte is one shuffle.
  const __m256i rot8 =
      _mm256_broadcastsi128_si256(_mm_set_epi64x(0x080f0e0d0c0b0a09LL, 0x0007060504030201LL));
  const __m256i s0 = _mm256_xor_si256(
      _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(w15, 1), _mm256_slli_epi64(w15, 63)),
                       _mm256_shuffle_epi8(w15, rot8)),
      _mm256_srli_epi64(w15, 7));
  const __m256i s1 = _mm256_xor_si256(
      _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(w2, 19), _mm256_slli_epi64(w2, 45)),
                       _mm256_xor_si256(_mm256_srli_epi64(w2, 61), _mm256_slli_epi64(w2, 3))),
      _mm256_srli_epi64(w2, 6));
#endif
  const __m256i w = _mm256_add_epi64(_mm256_add_epi64(x[i & 7], s0), _mm256_add_epi64(w7, s1));
  x[i & 7] = w;
  return w;
}

// Stores pair i plus its round constants: words 4i, 4i + 1 for block A
// (the low half), 4i + 2, 4i + 3 for block B, in one store.
SHA512_INLINE void store_pair(__m256i w, int i, uint64_t* wab) {
  const __m256i k =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(sha512_k + 2 * i)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(wab + 4 * i), _mm256_add_epi64(w, k));
  // The rounds then read the words back as memory operands: cheaper than
  // the compiler's extractions from the vector registers.
  __asm__ volatile("" ::: "memory");
}

// One round with the working variables renamed instead of moved. `bc` holds
// b ^ c; the round leaves a ^ b in `ab`, which is the next round's b ^ c.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, wk, bc, ab)                                             \
  do {                                                                                               \
    const uint64_t t1 = h + (wk) + ((e & f) + (~e & g)) + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)); \
    ab = a ^ b;                                                                                      \
    d += t1;                                                                                         \
    h = t1 + (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + (b ^ (ab & bc));                            \
  } while (0)

// Eight rounds from four pairs of words, a pair every fourth word from wk;
// `step(n)` runs after rounds 2n and 2n+1.
#define SHA512_ROUNDS8(wk, step)                          \
  SHA512_ROUND(a, b, c, d, e, f, g, h, (wk)[0], x0, x1);  \
  SHA512_ROUND(h, a, b, c, d, e, f, g, (wk)[1], x1, x0);  \
  step(0);                                                \
  SHA512_ROUND(g, h, a, b, c, d, e, f, (wk)[4], x0, x1);  \
  SHA512_ROUND(f, g, h, a, b, c, d, e, (wk)[5], x1, x0);  \
  step(1);                                                \
  SHA512_ROUND(e, f, g, h, a, b, c, d, (wk)[8], x0, x1);  \
  SHA512_ROUND(d, e, f, g, h, a, b, c, (wk)[9], x1, x0);  \
  step(2);                                                \
  SHA512_ROUND(c, d, e, f, g, h, a, b, (wk)[12], x0, x1); \
  SHA512_ROUND(b, c, d, e, f, g, h, a, (wk)[13], x1, x0); \
  step(3)

#define NO_STEP(n) (void)0

// 80 rounds from prepared words; STEP(pair) interleaves schedule work.
#define SHA512_ROUNDS80(st, wk, STEP)                                                                \
  do {                                                                                               \
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7]; \
    uint64_t x0 = b ^ c, x1;                                                                         \
    _Pragma("GCC unroll 10") for (int i = 0; i < 80; i += 8) {                                       \
      [[maybe_unused]] const int base = i / 2 + 8;                                                   \
      SHA512_ROUNDS8(wk + 2 * i, STEP);                                                              \
    }                                                                                                \
    st[0] += a;                                                                                      \
    st[1] += b;                                                                                      \
    st[2] += c;                                                                                      \
    st[3] += d;                                                                                      \
    st[4] += e;                                                                                      \
    st[5] += f;                                                                                      \
    st[6] += g;                                                                                      \
    st[7] += h;                                                                                      \
  } while (0)

// Two blocks at p and q (q may equal p when one block is left).
SHA512_INLINE void two_blocks(uint64_t st[8], const uint8_t* p, const uint8_t* q, bool both) {
  alignas(32) uint64_t wab[160];
  const __m256i mask =
      _mm256_broadcastsi128_si256(_mm_set_epi64x(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL));
  __m256i x[8];
  for (int i = 0; i < 8; ++i) {
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + 16 * i),
                                          reinterpret_cast<const __m128i*>(p + 16 * i));
    x[i] = _mm256_shuffle_epi8(v, mask);
    store_pair(x[i], i, wab);
  }
#define STEP(n) \
  if (base + (n) < 40) store_pair(schedule_pair(x, base + (n)), base + (n), wab)
  SHA512_ROUNDS80(st, wab, STEP);
#undef STEP
  if (both) SHA512_ROUNDS80(st, wab + 2, NO_STEP);
}
}  // namespace

// The blocks in pairs, then the last one alone.
SHA512_INLINE void sha512_x86_blocks(uint64_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks >= 2; blocks -= 2, data += 256) two_blocks(state, data, data + 128, true);
  if (blocks) two_blocks(state, data, data, false);
}

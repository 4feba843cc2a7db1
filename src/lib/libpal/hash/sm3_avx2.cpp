// SM3 block function for CPUs with AVX2 and BMI2. The message expansion of
// two blocks runs at once in the two halves of the YMM registers, four words
// per step, interleaved with the scalar rounds of the first block; the second
// block's rounds then only read their prepared words. rorx keeps the many
// rotations free of register copies.
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "libpal/hash/sm3_rounds.h"

#define AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define AVX2_INLINE AVX2_TARGET inline __attribute__((always_inline))

namespace {
template <int N>
AVX2_INLINE __m256i rotl32(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}

AVX2_INLINE __m256i p1(__m256i x) {
  return _mm256_xor_si256(x, _mm256_xor_si256(rotl32<15>(x), rotl32<23>(x)));
}

// Words 4i..4i+3 of both blocks from the four groups before them; x[k & 3]
// holds words 4k..4k+3. Word 4i+3 depends on word 4i: it is computed without
// that term first and corrected afterwards, P1 being linear over xor.
AVX2_INLINE __m256i expand_group(__m256i x[4], int i) {
  const __m256i g1 = x[(i + 3) & 3], g2 = x[(i + 2) & 3], g3 = x[(i + 1) & 3], g4 = x[i & 3];
  const __m256i w9 = _mm256_alignr_epi8(g2, g3, 12);
  const __m256i w3 = _mm256_bsrli_epi128(g1, 4);
  const __m256i w13 = _mm256_alignr_epi8(g3, g4, 12);
  const __m256i w6 = _mm256_alignr_epi8(g1, g2, 8);
  __m256i t = p1(_mm256_xor_si256(_mm256_xor_si256(g4, w9), rotl32<15>(w3)));
  t = _mm256_xor_si256(t, _mm256_xor_si256(rotl32<7>(w13), w6));
  t = _mm256_xor_si256(t, p1(rotl32<15>(_mm256_bslli_epi128(t, 12))));
  x[i & 3] = t;
  return t;
}

AVX2_INLINE void store_group(__m256i v, uint32_t* a, uint32_t* b) {
  _mm_store_si128(reinterpret_cast<__m128i*>(a), _mm256_castsi256_si128(v));
  _mm_store_si128(reinterpret_cast<__m128i*>(b), _mm256_extracti128_si256(v, 1));
  // The rounds then read the words back as memory operands: cheaper than
  // the compiler's extractions from the vector registers.
  __asm__ volatile("" ::: "memory");
}

// 64 rounds reading W through w(j) and W' through wp(j); STEP(k) runs after
// rounds 4k..4k+3.
#define SM3_ROUNDS64(st, w, wp, STEP)                                                                \
  do {                                                                                               \
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7]; \
    _Pragma("GCC unroll 4") for (int j = 0; j < 16; j += 4) {                                        \
      SM3_ROUNDS4(j, SM3_FF0, SM3_FF0, w, wp);                                                       \
      STEP(j / 4);                                                                                   \
    }                                                                                                \
    _Pragma("GCC unroll 12") for (int j = 16; j < 64; j += 4) {                                      \
      SM3_ROUNDS4(j, SM3_FF1, SM3_GG1, w, wp);                                                       \
      STEP(j / 4);                                                                                   \
    }                                                                                                \
    st[0] ^= a;                                                                                      \
    st[1] ^= b;                                                                                      \
    st[2] ^= c;                                                                                      \
    st[3] ^= d;                                                                                      \
    st[4] ^= e;                                                                                      \
    st[5] ^= f;                                                                                      \
    st[6] ^= g;                                                                                      \
    st[7] ^= h;                                                                                      \
  } while (0)

// Two blocks at p and q (q may equal p when one block is left).
AVX2_INLINE void two_blocks(uint32_t st[8], const uint8_t* p, const uint8_t* q, bool both) {
  alignas(32) uint32_t wa[68], wpa[64], wb[68], wpb[64];
  const __m256i mask =
      _mm256_broadcastsi128_si256(_mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL));
  __m256i x[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + 16 * i),
                                          reinterpret_cast<const __m128i*>(p + 16 * i));
    x[i] = _mm256_shuffle_epi8(v, mask);
    store_group(x[i], wa + 4 * i, wb + 4 * i);
    if (i) store_group(_mm256_xor_si256(x[i - 1], x[i]), wpa + 4 * (i - 1), wpb + 4 * (i - 1));
  }
  {
    const __m256i g3 = x[3], g4 = expand_group(x, 4);
    store_group(g4, wa + 16, wb + 16);
    store_group(_mm256_xor_si256(g3, g4), wpa + 12, wpb + 12);
  }
  // Group k + 5 (and W' of group k + 4) while the rounds of group k run.
#define STEP(k)                                                                          \
  if ((k) + 5 <= 16) {                                                                   \
    const __m256i prev = x[((k) + 4) & 3], next = expand_group(x, (k) + 5);              \
    store_group(next, wa + 4 * ((k) + 5), wb + 4 * ((k) + 5));                           \
    store_group(_mm256_xor_si256(prev, next), wpa + 4 * ((k) + 4), wpb + 4 * ((k) + 4)); \
  }
#define WA(j) wa[j]
#define WPA(j) wpa[j]
#define WB(j) wb[j]
#define WPB(j) wpb[j]
#define NO_STEP(k) (void)0
  SM3_ROUNDS64(st, WA, WPA, STEP);
  if (both) SM3_ROUNDS64(st, WB, WPB, NO_STEP);
}
}  // namespace

AVX2_TARGET void sm3_compress_avx2(uint32_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks >= 2; blocks -= 2, data += 128) two_blocks(state, data, data + 64, true);
  if (blocks) two_blocks(state, data, data, false);
}

#else
// Never called: hash_cpu_avx2() is false off x86-64.
void sm3_compress_avx2(uint32_t*, const uint8_t*, size_t) {}
#endif

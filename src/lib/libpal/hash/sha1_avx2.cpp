// SHA-1 block function for CPUs with AVX2 and BMI2 but without the SHA
// extensions (sha_avx2.h): the message schedule of two blocks at once,
// interleaved with the scalar rounds of the first block; the second block's
// rounds then only read their prepared words. rorx and andn keep the rounds
// free of register copies.
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__)
#include <bit>

#include "libpal/hash/sha_avx2.h"

namespace {
using std::rotl;

alignas(16) constexpr uint32_t kK[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// Words 4i..4i+3 of both blocks; x[k & 7] holds words 4k..4k+3.
// Up to word 31 from the recurrence itself, in which word 4i+3 depends on
// word 4i: it is computed without that term first and corrected afterwards,
// the rotation being linear over xor. From word 32 on from the equivalent
// W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), whose four words are
// independent.
SHA_AVX2_INLINE __m256i schedule_group(__m256i x[8], int i) {
  __m256i w;
  if (i < 8) {
    const __m256i w16 = x[(i + 4) & 7], w12 = x[(i + 5) & 7], w8 = x[(i + 6) & 7], w4 = x[(i + 7) & 7];
    const __m256i w14 = _mm256_alignr_epi8(w12, w16, 8);
    const __m256i w3 = _mm256_bsrli_epi128(w4, 4);
    w = sha_avx2_rotl<1>(_mm256_xor_si256(_mm256_xor_si256(w16, w14), _mm256_xor_si256(w8, w3)));
    w = _mm256_xor_si256(w, sha_avx2_rotl<1>(_mm256_bslli_epi128(w, 12)));
  } else {
    const __m256i w32 = x[i & 7], w28 = x[(i + 1) & 7], w16 = x[(i + 4) & 7];
    const __m256i w6 = _mm256_alignr_epi8(x[(i + 7) & 7], x[(i + 6) & 7], 8);
    w = sha_avx2_rotl<2>(_mm256_xor_si256(_mm256_xor_si256(w32, w28), _mm256_xor_si256(w16, w6)));
  }
  x[i & 7] = w;
  return w;
}

// Group i plus its round constants.
SHA_AVX2_INLINE void store_group(__m256i w, int i, uint32_t* wab) {
  sha_avx2_store(w, _mm256_set1_epi32(static_cast<int>(kK[i / 5])), i, wab);
}

#define SHA1_CH(b, c, d) (((b) & (c)) + (~(b) & (d)))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

// One round with the working variables renamed instead of moved.
#define SHA1_ROUND(a, b, c, d, e, fn, wk) \
  do {                                    \
    e += (wk) + fn(b, c, d);              \
    b = rotl(b, 30);                      \
    e += rotl(a, 5);                      \
  } while (0)

// Twenty rounds from five groups of words, eight words apart from wk;
// `step(n)` runs after rounds 4n..4n+3.
#define SHA1_ROUNDS20(fn, wk, step)          \
  SHA1_ROUND(a, b, c, d, e, fn, (wk)[0]);    \
  SHA1_ROUND(e, a, b, c, d, fn, (wk)[1]);    \
  SHA1_ROUND(d, e, a, b, c, fn, (wk)[2]);    \
  SHA1_ROUND(c, d, e, a, b, fn, (wk)[3]);    \
  step(0);                                   \
  SHA1_ROUND(b, c, d, e, a, fn, (wk)[8]);    \
  SHA1_ROUND(a, b, c, d, e, fn, (wk)[9]);    \
  SHA1_ROUND(e, a, b, c, d, fn, (wk)[10]);   \
  SHA1_ROUND(d, e, a, b, c, fn, (wk)[11]);   \
  step(1);                                   \
  SHA1_ROUND(c, d, e, a, b, fn, (wk)[16]);   \
  SHA1_ROUND(b, c, d, e, a, fn, (wk)[17]);   \
  SHA1_ROUND(a, b, c, d, e, fn, (wk)[18]);   \
  SHA1_ROUND(e, a, b, c, d, fn, (wk)[19]);   \
  step(2);                                   \
  SHA1_ROUND(d, e, a, b, c, fn, (wk)[24]);   \
  SHA1_ROUND(c, d, e, a, b, fn, (wk)[25]);   \
  SHA1_ROUND(b, c, d, e, a, fn, (wk)[26]);   \
  SHA1_ROUND(a, b, c, d, e, fn, (wk)[27]);   \
  step(3);                                   \
  SHA1_ROUND(e, a, b, c, d, fn, (wk)[32]);   \
  SHA1_ROUND(d, e, a, b, c, fn, (wk)[33]);   \
  SHA1_ROUND(c, d, e, a, b, fn, (wk)[34]);   \
  SHA1_ROUND(b, c, d, e, a, fn, (wk)[35]);   \
  step(4)

#define NO_STEP(n) (void)0

// 80 rounds from prepared words; STEP(n) interleaves schedule work after
// the rounds of group `base - 4 + n`.
#define SHA1_ROUNDS80(st, wk, STEP)                                          \
  do {                                                                       \
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];          \
    [[maybe_unused]] int base = 4;                                           \
    SHA1_ROUNDS20(SHA1_CH, wk, STEP);                                        \
    base = 9;                                                                \
    SHA1_ROUNDS20(SHA1_PARITY, wk + 40, STEP);                               \
    base = 14;                                                               \
    SHA1_ROUNDS20(SHA1_MAJ, wk + 80, STEP);                                  \
    base = 19;                                                               \
    SHA1_ROUNDS20(SHA1_PARITY, wk + 120, STEP);                              \
    st[0] += a;                                                              \
    st[1] += b;                                                              \
    st[2] += c;                                                              \
    st[3] += d;                                                              \
    st[4] += e;                                                              \
  } while (0)

// Two blocks at p and q (q may equal p when one block is left), their
// prepared words in wab.
SHA_AVX2_INLINE void two_blocks(uint32_t st[5], const uint8_t* p, const uint8_t* q, bool both, uint32_t* wab) {
  __m256i x[8];
  for (int i = 0; i < 4; ++i) {
    x[i] = sha_avx2_load(p, q, i);
    store_group(x[i], i, wab);
  }
#define STEP(n) \
  if (base + (n) < 20) store_group(schedule_group(x, base + (n)), base + (n), wab)
  SHA1_ROUNDS80(st, wab, STEP);
#undef STEP
  if (both) SHA1_ROUNDS80(st, wab + 4, NO_STEP);
}
}  // namespace

SHA_AVX2_TARGET void sha1_compress_avx2(uint32_t state[5], const uint8_t* data, size_t blocks) {
  sha_avx2_blocks<80, two_blocks>(state, data, blocks);
}

#else
// Never called: hash_cpu_avx2() is false off x86-64.
void sha1_compress_avx2(uint32_t*, const uint8_t*, size_t) {}
#endif

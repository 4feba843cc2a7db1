// SHA-256 block function for CPUs with AVX2 and BMI2 but without the SHA
// extensions (sha_avx2.h): the message schedule of two blocks at once,
// interleaved with the scalar rounds of the first block; the second block's
// rounds then only read their prepared words. rorx and andn keep the rounds
// free of register copies.
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__)
#include <bit>

#include "libpal/hash/sha_avx2.h"

namespace {
using std::rotr;

template <int N>
SHA_AVX2_INLINE __m256i rotr32(__m256i x) {
  return sha_avx2_rotl<32 - N>(x);
}

SHA_AVX2_INLINE __m256i sigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr32<7>(x), rotr32<18>(x)), _mm256_srli_epi32(x, 3));
}

SHA_AVX2_INLINE __m256i sigma1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr32<17>(x), rotr32<19>(x)), _mm256_srli_epi32(x, 10));
}

// Words 4i..4i+3 of both blocks from the four groups before them; x[k & 3]
// holds words 4k..4k+3. Words 4i+2 and 4i+3 depend on words 4i and 4i+1:
// sigma1 is added in two halves, the zeroed lanes adding nothing.
SHA_AVX2_INLINE __m256i schedule_group(__m256i x[4], int i) {
  const __m256i w16 = x[i & 3], w4 = x[(i + 3) & 3];
  const __m256i w15 = _mm256_alignr_epi8(x[(i + 1) & 3], w16, 4);
  const __m256i w7 = _mm256_alignr_epi8(w4, x[(i + 2) & 3], 4);
  __m256i w = _mm256_add_epi32(_mm256_add_epi32(w16, sigma0(w15)), w7);
  w = _mm256_add_epi32(w, sigma1(_mm256_bsrli_epi128(w4, 8)));
  w = _mm256_add_epi32(w, sigma1(_mm256_bslli_epi128(w, 8)));
  x[i & 3] = w;
  return w;
}

// Group i plus its round constants.
SHA_AVX2_INLINE void store_group(__m256i w, int i, uint32_t* wab) {
  const __m256i k =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(sha256_k + 4 * i)));
  sha_avx2_store(w, k, i, wab);
}

// One round with the working variables renamed instead of moved. `bc` holds
// b ^ c; the round leaves a ^ b in `ab`, which is the next round's b ^ c.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, wk, bc, ab)                                          \
  do {                                                                                            \
    const uint32_t t1 = h + (wk) + ((e & f) + (~e & g)) + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)); \
    ab = a ^ b;                                                                                   \
    d += t1;                                                                                      \
    h = t1 + (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + (b ^ (ab & bc));                          \
  } while (0)

// Eight rounds from two groups of words, eight words apart from wk;
// `step(n)` runs after rounds 4n..4n+3.
#define SHA256_ROUNDS8(wk, step)                          \
  SHA256_ROUND(a, b, c, d, e, f, g, h, (wk)[0], x0, x1);  \
  SHA256_ROUND(h, a, b, c, d, e, f, g, (wk)[1], x1, x0);  \
  SHA256_ROUND(g, h, a, b, c, d, e, f, (wk)[2], x0, x1);  \
  SHA256_ROUND(f, g, h, a, b, c, d, e, (wk)[3], x1, x0);  \
  step(0);                                                \
  SHA256_ROUND(e, f, g, h, a, b, c, d, (wk)[8], x0, x1);  \
  SHA256_ROUND(d, e, f, g, h, a, b, c, (wk)[9], x1, x0);  \
  SHA256_ROUND(c, d, e, f, g, h, a, b, (wk)[10], x0, x1); \
  SHA256_ROUND(b, c, d, e, f, g, h, a, (wk)[11], x1, x0); \
  step(1)

#define NO_STEP(n) (void)0

// 64 rounds from prepared words; STEP(n) interleaves schedule work.
#define SHA256_ROUNDS64(st, wk, STEP)                                                                \
  do {                                                                                               \
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7]; \
    uint32_t x0 = b ^ c, x1;                                                                         \
    _Pragma("GCC unroll 8") for (int i = 0; i < 64; i += 8) {                                        \
      [[maybe_unused]] const int base = i / 4 + 4;                                                   \
      SHA256_ROUNDS8(wk + 2 * i, STEP);                                                              \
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

// Two blocks at p and q (q may equal p when one block is left), their
// prepared words in wab.
SHA_AVX2_INLINE void two_blocks(uint32_t st[8], const uint8_t* p, const uint8_t* q, bool both, uint32_t* wab) {
  __m256i x[4];
  for (int i = 0; i < 4; ++i) {
    x[i] = sha_avx2_load(p, q, i);
    store_group(x[i], i, wab);
  }
#define STEP(n) \
  if (base + (n) < 16) store_group(schedule_group(x, base + (n)), base + (n), wab)
  SHA256_ROUNDS64(st, wab, STEP);
#undef STEP
  if (both) SHA256_ROUNDS64(st, wab + 4, NO_STEP);
}
}  // namespace

SHA_AVX2_TARGET void sha256_compress_avx2(uint32_t state[8], const uint8_t* data, size_t blocks) {
  sha_avx2_blocks<64, two_blocks>(state, data, blocks);
}

#else
// Never called: hash_cpu_avx2() is false off x86-64.
void sha256_compress_avx2(uint32_t*, const uint8_t*, size_t) {}
#endif

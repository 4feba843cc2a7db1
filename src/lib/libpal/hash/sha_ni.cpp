// SHA-1 and SHA-256 block functions on the x86 SHA extensions. The rounds
// are spelled out by templates because the round-function selector of
// sha1rnds4 must be a constant even in unoptimised builds.
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <utility>

// sha provides the SHA instructions, sse4.1 the word blend and lane extract used on the state, and
// ssse3 the byte shuffle and alignr.
#define SHA_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {
// abcd holds A in its top lane down to D, e0 and e1 take turns holding the E of the next four
// rounds, and w is a ring of four groups of four message words, group g in w[g & 3].
struct sha1_regs {
  __m128i abcd, e0, e1, w[4];
};

// Rounds 4G to 4G+3 of SHA-1, G from 0 to 19, each advancing the schedule of later groups in the
// ring; each schedule step runs only for the G whose results are still read by group 19 or
// earlier.
template <int G>
SHA_NI_TARGET inline void sha1_group(sha1_regs& r) {
  __m128i& cur = (G & 1) ? r.e1 : r.e0;
  __m128i& next = (G & 1) ? r.e0 : r.e1;
  __m128i& w = r.w[G & 3];
  // Group 0 adds the block's starting E to its words directly; later groups let sha1nexte rotate
  // the A saved by the group before into E and add it.
  if constexpr (G == 0)
    cur = _mm_add_epi32(cur, w);
  else
    cur = _mm_sha1nexte_epu32(cur, w);
  // This group's input A is what the next group turns into its E.
  next = r.abcd;
  if constexpr (G >= 3 && G <= 18) r.w[(G + 1) & 3] = _mm_sha1msg2_epu32(r.w[(G + 1) & 3], w);
  // G / 5 picks the round function and constant for each 20 rounds: G = 7, rounds 28 to 31, gives
  // 1.
  r.abcd = _mm_sha1rnds4_epu32(r.abcd, cur, G / 5);
  if constexpr (G >= 1 && G <= 16) r.w[(G - 1) & 3] = _mm_sha1msg1_epu32(r.w[(G - 1) & 3], w);
  if constexpr (G >= 2 && G <= 17) r.w[(G - 2) & 3] = _mm_xor_si128(r.w[(G - 2) & 3], w);
}

template <int... G>
SHA_NI_TARGET inline void sha1_groups(sha1_regs& r, const uint8_t* p, __m128i mask,
                                      std::integer_sequence<int, G...>) {
  // The mask reverses all 16 bytes, so each word becomes big-endian and word 0 lands in the top
  // lane, where sha1rnds4 takes it.
  for (int i = 0; i < 4; ++i)
    r.w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
  (sha1_group<G>(r), ...);
}

struct sha256_regs {
  __m128i s0, s1, w[4];
};

template <int G>
SHA_NI_TARGET inline void sha256_group(sha256_regs& r) {
  __m128i& w = r.w[G & 3];
  // The aligned load requires sha256_k to be 16-byte aligned.
  __m128i m = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_k + 4 * G)));
  // Two rounds from the low two words of m: the result is the new ABEF and the old ABEF in s0 is
  // the new CDGH, so after the second call s0 is ABEF and s1 CDGH again.
  r.s1 = _mm_sha256rnds2_epu32(r.s1, r.s0, m);
  if constexpr (G >= 3 && G <= 14) {
    __m128i& nx = r.w[(G + 1) & 3];
    // Adds the W[t-7] terms, words 4G-3 to 4G, before msg2 completes words 4G+4 to 4G+7.
    nx = _mm_add_epi32(nx, _mm_alignr_epi8(w, r.w[(G - 1) & 3], 4));
    nx = _mm_sha256msg2_epu32(nx, w);
  }
  // Moves the upper two prepared words into the low half for the second pair of rounds.
  m = _mm_shuffle_epi32(m, 0x0E);
  r.s0 = _mm_sha256rnds2_epu32(r.s0, r.s1, m);
  if constexpr (G >= 1 && G <= 12) r.w[(G - 1) & 3] = _mm_sha256msg1_epu32(r.w[(G - 1) & 3], w);
}

template <int... G>
SHA_NI_TARGET inline void sha256_groups(sha256_regs& r, const uint8_t* p, __m128i mask,
                                        std::integer_sequence<int, G...>) {
  for (int i = 0; i < 4; ++i)
    r.w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
  (sha256_group<G>(r), ...);
}
}  // namespace

SHA_NI_TARGET void sha1_compress_ni(uint32_t state[5], const uint8_t* data, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  sha1_regs r;
  r.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  r.e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks; --blocks, data += 64) {
    const __m128i abcd_save = r.abcd, e0_save = r.e0;
    sha1_groups(r, data, mask, std::make_integer_sequence<int, 20>{});
    // e0 holds the A from before group 19; sha1nexte rotates it into the block's final E and adds
    // the saved E, leaving it ready as group 0's E for the next block.
    r.e0 = _mm_sha1nexte_epu32(r.e0, e0_save);
    r.abcd = _mm_add_epi32(r.abcd, abcd_save);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(r.abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(r.e0, 3));
}

SHA_NI_TARGET void sha256_compress_ni(uint32_t state[8], const uint8_t* data, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  sha256_regs r;
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // CDAB
  r.s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);   // EFGH
  r.s0 = _mm_alignr_epi8(t, r.s1, 8);                                                             // ABEF
  r.s1 = _mm_blend_epi16(r.s1, t, 0xF0);                                                          // CDGH
  for (; blocks; --blocks, data += 64) {
    const __m128i s0_save = r.s0, s1_save = r.s1;
    sha256_groups(r, data, mask, std::make_integer_sequence<int, 16>{});
    r.s0 = _mm_add_epi32(r.s0, s0_save);
    r.s1 = _mm_add_epi32(r.s1, s1_save);
  }
  t = _mm_shuffle_epi32(r.s0, 0x1B);                                                     // FEBA
  r.s1 = _mm_shuffle_epi32(r.s1, 0xB1);                                                  // DCHG
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(t, r.s1, 0xF0));   // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(r.s1, t, 8));  // HGFE
}

#else
// Never called: hash_cpu_sha_ni() is false off x86.
void sha1_compress_ni(uint32_t*, const uint8_t*, size_t) {}
void sha256_compress_ni(uint32_t*, const uint8_t*, size_t) {}
#endif

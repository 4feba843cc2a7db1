// XTS on the x86 AES instructions, eight blocks in flight so that the
// pipelined aesenc/aesdec units stay busy.
#include <string.h>

#include <atomic>

#include "libcrypt/aes_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

#define AES_NI_TARGET __attribute__((target("aes,ssse3")))

namespace {

bool detect() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 25)) && (c & (1u << 9));  // AES-NI, SSSE3
}

// The schedule's round keys are big-endian words; the instructions take
// the key bytes in memory order.
AES_NI_TARGET void load_keys(const aes_sched* s, __m128i* k) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (uint32_t r = 0; r <= s->rounds; ++r)
    k[r] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s->rk + 4 * r)), swap);
}

// The tweak times x in GF(2^128): each 32-bit lane shifts left by one and
// takes the bit that fell out of the lane below; the bit out of the top
// lane comes back as 0x87 in the lowest byte.
AES_NI_TARGET inline __m128i mulx(__m128i t) {
  __m128i carry = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x93);
  carry = _mm_and_si128(carry, _mm_set_epi32(1, 1, 1, 0x87));
  return _mm_xor_si128(_mm_add_epi32(t, t), carry);
}

constexpr int LANES = 8;

template <bool ENC>
AES_NI_TARGET void xts_ni(uint8_t* buf, uint32_t len, uint64_t unit, const aes_sched* data,
                          const aes_sched* tweak) {
  __m128i kd[15], kt[15];
  load_keys(data, kd);
  load_keys(tweak, kt);
  const int rounds = static_cast<int>(data->rounds), trounds = static_cast<int>(tweak->rounds);
  __m128i t = _mm_setzero_si128(), tw[LANES], b[LANES];
  for (uint32_t off = 0; off < len; off += 512, ++unit) {
    t = _mm_xor_si128(_mm_set_epi64x(0, static_cast<int64_t>(unit)), kt[0]);
    for (int r = 1; r < trounds; ++r) t = _mm_aesenc_si128(t, kt[r]);
    t = _mm_aesenclast_si128(t, kt[trounds]);
    for (uint8_t* p = buf + off; p < buf + off + 512; p += 16 * LANES) {
      __m128i* q = reinterpret_cast<__m128i*>(p);
#pragma GCC unroll 8
      for (int i = 0; i < LANES; ++i) {
        tw[i] = t;
        t = mulx(t);
        b[i] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(q + i), tw[i]), kd[0]);
      }
      for (int r = 1; r < rounds; ++r) {
        const __m128i k = kd[r];
#pragma GCC unroll 8
        for (int i = 0; i < LANES; ++i) b[i] = ENC ? _mm_aesenc_si128(b[i], k) : _mm_aesdec_si128(b[i], k);
      }
#pragma GCC unroll 8
      for (int i = 0; i < LANES; ++i) {
        b[i] = ENC ? _mm_aesenclast_si128(b[i], kd[rounds]) : _mm_aesdeclast_si128(b[i], kd[rounds]);
        _mm_storeu_si128(q + i, _mm_xor_si128(b[i], tw[i]));
      }
    }
  }
  explicit_bzero(kd, sizeof(kd));
  explicit_bzero(kt, sizeof(kt));
  explicit_bzero(tw, sizeof(tw));
  explicit_bzero(b, sizeof(b));
  explicit_bzero(&t, sizeof(t));
}

// Asked by the first cipher set-up, not at every start of the program.
bool has_ni() {
  static const bool has = detect();
  return has;
}
std::atomic<bool> g_off{false};

}  // namespace

bool aes_cpu_ni() { return has_ni() && !g_off.load(std::memory_order_relaxed); }

void aes_xts_ni(uint8_t* buf, uint32_t len, uint64_t unit, const aes_sched* data, const aes_sched* tweak,
                bool enc) {
  enc ? xts_ni<true>(buf, len, unit, data, tweak) : xts_ni<false>(buf, len, unit, data, tweak);
}

#else

namespace {
std::atomic<bool> g_off{false};
}

bool aes_cpu_ni() { return false; }
void aes_xts_ni(uint8_t*, uint32_t, uint64_t, const aes_sched*, const aes_sched*, bool) {}

#endif

void aes_cpu_ni_disable(bool off) { g_off.store(off, std::memory_order_relaxed); }

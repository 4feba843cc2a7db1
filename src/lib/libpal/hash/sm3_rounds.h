// The SM3 round, shared by the portable and the AVX2 block functions. Internal.
#pragma once

#include <bit>
#include <cstdint>

inline uint32_t sm3_p0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline uint32_t sm3_p1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }

// T_j rotated left by j mod 32, for every round.
constexpr auto sm3_t = [] {
  struct {
    uint32_t v[64];
  } t{};
  for (int j = 0; j < 64; ++j) {
    const uint32_t base = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    const int r = j % 32;
    t.v[j] = r ? (base << r) | (base >> (32 - r)) : base;
  }
  return t;
}();

// Keeps a value in a register as computed: the constant then joins A's
// rotation before E arrives, and E's path passes a plain add instead of a
// slower three-input lea.
#if defined(__GNUC__)
#define SM3_EARLY(x) __asm__("" : "+r"(x))
#else
#define SM3_EARLY(x) (void)0
#endif

// One round on W[j] (`wj`) and W[j] ^ W[j+4] (`wpj`); B and F are rotated in
// place and the variables renamed.
#define SM3_ROUND(j, a, b, c, d, e, f, g, h, ff, gg, wj, wpj)   \
  do {                                                          \
    const uint32_t a12 = std::rotl(a, 12);                      \
    uint32_t a12t = a12 + sm3_t.v[j];                           \
    SM3_EARLY(a12t);                                            \
    const uint32_t ss1 = std::rotl(a12t + e, 7);                \
    const uint32_t tt1 = ff(a, b, c) + d + (ss1 ^ a12) + (wpj); \
    const uint32_t tt2 = gg(e, f, g) + h + ss1 + (wj);          \
    b = std::rotl(b, 9);                                        \
    f = std::rotl(f, 19);                                       \
    d = tt1;                                                    \
    h = sm3_p0(tt2);                                            \
  } while (0)

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Four rounds from j, reading W through w(j) and W' through wp(j).
#define SM3_ROUNDS4(j, ff, gg, w, wp)                                    \
  SM3_ROUND(j + 0, a, b, c, d, e, f, g, h, ff, gg, w(j + 0), wp(j + 0)); \
  SM3_ROUND(j + 1, d, a, b, c, h, e, f, g, ff, gg, w(j + 1), wp(j + 1)); \
  SM3_ROUND(j + 2, c, d, a, b, g, h, e, f, ff, gg, w(j + 2), wp(j + 2)); \
  SM3_ROUND(j + 3, b, c, d, a, f, g, h, e, ff, gg, w(j + 3), wp(j + 3))

// The AES S-boxes and round tables, computed at compile time from the field
// arithmetic rather than typed in. Internal to libcrypt.
#pragma once

#include <array>
#include <cstdint>

namespace aes_tab {

constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// The powers of the generator 3 visit every non-zero element once, so the
// inverse of 3^i is 3^(255-i). Two walks of 255 steps keep the table within
// every compiler's default constant-evaluation budget, where a search for
// each inverse does not.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> pow3{}, log3{};
  uint8_t p = 1;
  for (int i = 0; i < 255; ++i) {
    pow3[i] = p;
    log3[p] = static_cast<uint8_t>(i);
    p = static_cast<uint8_t>(p ^ xtime(p));  // p * 3
  }
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t inv = x ? pow3[(255 - log3[x]) % 255] : 0;  // 0 maps to 0
    uint8_t b = inv, r = inv;
    for (int i = 0; i < 4; ++i) {
      b = static_cast<uint8_t>((b << 1) | (b >> 7));
      r ^= b;
    }
    s[x] = static_cast<uint8_t>(r ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> invert(const std::array<uint8_t, 256>& s) {
  std::array<uint8_t, 256> r{};
  for (int x = 0; x < 256; ++x) r[s[x]] = static_cast<uint8_t>(x);
  return r;
}

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

constexpr uint32_t rotr(uint32_t w, int n) { return n ? (w >> n) | (w << (32 - n)) : w; }

inline constexpr std::array<uint8_t, 256> sbox = make_sbox();
inline constexpr std::array<uint8_t, 256> sbox_inv = invert(sbox);

// te[n][x]: SubBytes and MixColumns of byte x in row n; td likewise for the
// inverse cipher.
constexpr std::array<std::array<uint32_t, 256>, 4> make_te() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = sbox[x];
    const uint32_t w = word(gmul(s, 2), s, s, gmul(s, 3));
    for (int n = 0; n < 4; ++n) t[n][x] = rotr(w, 8 * n);
  }
  return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> make_td() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = sbox_inv[x];
    const uint32_t w = word(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11));
    for (int n = 0; n < 4; ++n) t[n][x] = rotr(w, 8 * n);
  }
  return t;
}

inline constexpr auto te = make_te();
inline constexpr auto td = make_td();

}  // namespace aes_tab

// The buffering shared by the block-oriented digests. Internal.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Feeds `len` bytes to `compress(state, blocks, nblocks)` in whole blocks of
// B bytes, through `buf` that already holds `have` bytes. Returns the number
// of bytes left waiting in `buf`.
template <size_t B, class S, class F>
inline size_t hash_block_feed(S* state, uint8_t* buf, size_t have, const void* data, size_t len, F compress) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (have) {
    const size_t take = len < B - have ? len : B - have;
    std::memcpy(buf + have, p, take);
    p += take;
    len -= take;
    if (have + take < B) return have + take;
    compress(state, buf, 1);
  }
  if (len >= B) compress(state, p, len / B);
  std::memcpy(buf, p + (len - len % B), len % B);
  return len % B;
}

// A 32-bit word from 4 big-endian bytes: the message words of SHA-1, SHA-256
// and SM3.
inline uint32_t hash_load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

// Big-endian bytes of 32-bit words: the digest form of SHA-1, SHA-256, SM3.
inline void hash_put_be32(const uint32_t* words, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(words[i] >> (24 - 8 * k));
}

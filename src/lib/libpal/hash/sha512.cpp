/*
 * Streaming SHA-512 over pl_sha512_ctx, with a 128-bit bit count held as two 64-bit words and a
 * 128-byte buffer. Update grows the count and passes the data to hash_block_feed with compress,
 * which picks the AVX-512, AVX2 or portable block function on every call. Final pads through
 * update and writes the eight state words big-endian. The get/set pair saves and restores the
 * state as text.
 */
#include "libpal/hash/sha512.h"

#include <bit>
#include <cstring>

#include "libpal/hash/hash_block.h"
#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/hash_state_text.h"

namespace {
using std::rotr;

const uint64_t* const kK = sha512_k;

// A big-endian load from any alignment: memcpy avoids an unaligned access, and the byte swap is
// compiled only on little-endian hosts.
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// One round with the working variables renamed instead of moved.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i, x)                                                         \
  do {                                                                                                     \
    const uint64_t t1 = h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + (g ^ (e & (f ^ g))) + kK[i] + (x); \
    d += t1;                                                                                               \
    h = t1 + (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) | (c & (a | b)));                        \
  } while (0)

// Computes W[i] for i >= 16 from a 16-word ring. Slot (i+1)&15 holds W[i-15], slot (i+14)&15 holds
// W[i-2] and slot (i+9)&15 holds W[i-7]. Slot i&15 turns W[i-16] into W[i] in place for later
// steps.
inline uint64_t schedule(uint64_t w[16], int i) {
  const uint64_t w15 = w[(i + 1) & 15], w2 = w[(i + 14) & 15];
  const uint64_t s0 = rotr(w15, 1) ^ rotr(w15, 8) ^ (w15 >> 7);
  const uint64_t s1 = rotr(w2, 19) ^ rotr(w2, 61) ^ (w2 >> 6);
  return w[i & 15] += s0 + w[(i + 9) & 15] + s1;
}

// Each round shifts the variable names by one, so after eight rounds the names are back in place
// and no values are moved. The ring holds only 16 words, so schedule runs inside each round.
void compress_portable(uint64_t st[8], const uint8_t* p, size_t blocks) {
  for (; blocks; --blocks, p += 128) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be64(p + 8 * i);
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    // Rounds 0 to 15 use the loaded words directly.
    for (int i = 0; i < 16; i += 8) {
      SHA512_ROUND(a, b, c, d, e, f, g, h, i + 0, w[i + 0]);
      SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1, w[i + 1]);
      SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2, w[i + 2]);
      SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3, w[i + 3]);
      SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4, w[i + 4]);
      SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5, w[i + 5]);
      SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6, w[i + 6]);
      SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7, w[i + 7]);
    }
#pragma GCC unroll 8
    // Rounds 16 to 79 derive each word just before its round.
    for (int i = 16; i < 80; i += 8) {
      SHA512_ROUND(a, b, c, d, e, f, g, h, i + 0, schedule(w, i + 0));
      SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1, schedule(w, i + 1));
      SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2, schedule(w, i + 2));
      SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3, schedule(w, i + 3));
      SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4, schedule(w, i + 4));
      SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5, schedule(w, i + 5));
      SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6, schedule(w, i + 6));
      SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7, schedule(w, i + 7));
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
    st[5] += f;
    st[6] += g;
    st[7] += h;
  }
}

void compress(uint64_t st[8], const uint8_t* p, size_t blocks) {
  if (!blocks) return;
  if (hash_cpu_avx512())
    sha512_compress_avx512(st, p, blocks);
  else if (hash_cpu_avx2())
    sha512_compress_avx2(st, p, blocks);
  else
    compress_portable(st, p, blocks);
}

// This is the low word's bit count mod 1024, divided by 8; 2^64 is a multiple of 1024, so the high
// word is not needed.
size_t buffered(const pl_sha512_ctx* ctx) { return (ctx->count[0] >> 3) & 127; }
}  // namespace

alignas(32) const uint64_t sha512_k[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

void pl_sha512_init(pl_sha512_ctx* ctx) {
  static constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                        0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                        0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  std::memset(ctx, 0, sizeof(*ctx));
  std::memcpy(ctx->state, kInit, sizeof(kInit));
}

void pl_sha512_update(pl_sha512_ctx* ctx, const void* data, size_t len) {
  if (!len) return;
  // Taken before the count changes: it is the fill left by earlier calls.
  const size_t have = buffered(ctx);
  const uint64_t add = uint64_t{len} << 3;
  ctx->count[0] += add;
  // This carries into the high word. len << 3 loses the top three bits of len, which len >> 61
  // restores. A wrap of the low word shows as count[0] < add: for example, 0xFFFFFFFFFFFFFFF8 plus
  // 8 becomes 0, which is below 8, so one is carried.
  ctx->count[1] += (uint64_t{len} >> 61) + (ctx->count[0] < add);
  hash_block_feed<128>(ctx->state, ctx->buffer, have, data, len, compress);
}

void pl_sha512_final(pl_sha512_ctx* ctx, uint8_t digest[PL_SHA512_DIGEST_SIZE]) {
  uint8_t len_be[16];
  // The 128-bit length, high word first, each word big-endian, read before padding changes the
  // count.
  for (int i = 0; i < 8; ++i) {
    len_be[i] = static_cast<uint8_t>(ctx->count[1] >> (56 - 8 * i));
    len_be[8 + i] = static_cast<uint8_t>(ctx->count[0] >> (56 - 8 * i));
  }
  static const uint8_t pad[128] = {0x80};
  const size_t have = buffered(ctx);
  // Pads to 112 mod 128 so the 16 length bytes end a block: 100 bytes waiting take 12 pad bytes;
  // 120 waiting take 120, reaching 240.
  pl_sha512_update(ctx, pad, have < 112 ? 112 - have : 240 - have);
  pl_sha512_update(ctx, len_be, 16);
  // Each state word gives eight digest bytes, most significant first; the context is not cleared.
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 8; ++k) digest[8 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (56 - 8 * k));
}

void pl_sha512(const void* data, size_t len, uint8_t digest[PL_SHA512_DIGEST_SIZE]) {
  pl_sha512_ctx ctx;
  pl_sha512_init(&ctx);
  pl_sha512_update(&ctx, data, len);
  pl_sha512_final(&ctx, digest);
}

int pl_sha512_get_ctx(const pl_sha512_ctx* ctx, char* out, size_t size) {
  auto* c = const_cast<pl_sha512_ctx*>(ctx);
  // The order is state, count, buffer: 8 + 2 + 128 = 138 values, which set_ctx reads back in the
  // same order.
  const hash_text_field f[] = {{c->state, 8, 8}, {c->count, 8, 2}, {c->buffer, 1, 128}};
  return hash_state_text_put(out, size, f, 3);
}

int pl_sha512_set_ctx(pl_sha512_ctx* ctx, const char* text) {
  pl_sha512_ctx t;
  const hash_text_field f[] = {{t.state, 8, 8}, {t.count, 8, 2}, {t.buffer, 1, 128}};
  // Parsing into a local leaves ctx untouched on any failure; no fill is stored, because it is
  // derived from count.
  if (hash_state_text_get(text, f, 3) < 0) return -1;
  if (t.count[0] & 7) return -1;  // bytes are fed whole: a bit count is a multiple of 8
  *ctx = t;
  return 0;
}

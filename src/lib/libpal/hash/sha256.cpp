/*
 * Streaming SHA-256 over pl_sha256_ctx, which keeps an explicit buffer fill beside the 64-bit bit
 * count. Update adds to both and passes the data to hash_block_feed with compress, which picks the
 * SHA-NI, AVX2 or portable block function on every call. Final pads through update. The get/set
 * pair saves the state as text and checks it on the way back in. The sha256_k table is shared with
 * the vector code.
 */
#include "libpal/hash/sha256.h"

#include <bit>
#include <cstring>

#include "libpal/hash/hash_block.h"
#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/hash_state_text.h"

namespace {
using std::rotr;
const uint32_t* const kK = sha256_k;

// Expands each block into the full 64-word schedule, then runs 64 rounds and adds the working
// variables back into the state.
void compress_portable(uint32_t st[8], const uint8_t* p, size_t blocks) {
  uint32_t w[64];
  for (; blocks; --blocks, p += 64) {
    for (int i = 0; i < 16; ++i) w[i] = hash_load_be32(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 64; ++i) {
      // g ^ (e & (f ^ g)) takes f where e has a one bit and g elsewhere; the second term of t2 is
      // the bitwise majority of a, b and c.
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kK[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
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
  // The message schedule is derived from the input: do not leave it behind.
  std::memset(w, 0, sizeof(w));
  // The empty asm takes w as an input and clobbers memory, so the compiler cannot drop the memset
  // as a dead store.
  __asm__ __volatile__("" : : "r"(w) : "memory");
}

void compress(uint32_t st[8], const uint8_t* p, size_t blocks) {
  if (!blocks) return;
  if (hash_cpu_sha_ni())
    sha256_compress_ni(st, p, blocks);
  else if (hash_cpu_avx2())
    sha256_compress_avx2(st, p, blocks);
  else
    compress_portable(st, p, blocks);
}
}  // namespace

// The 64 round constants. The 16-byte alignment lets the AVX2 code fetch four at a time with an
// aligned load.
alignas(16) const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void pl_sha256_init(pl_sha256_ctx* ctx) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memset(ctx, 0, sizeof(*ctx));  // a saved text never carries stale memory
  std::memcpy(ctx->state, kInit, sizeof(kInit));
}

void pl_sha256_update(pl_sha256_ctx* ctx, const void* data, size_t len) {
  if (!len) return;
  ctx->bitcount += uint64_t{len} << 3;
  // hash_block_feed returns the bytes left waiting, which become the new fill.
  ctx->fill =
      static_cast<uint32_t>(hash_block_feed<64>(ctx->state, ctx->buffer, ctx->fill, data, len, compress));
}

void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t digest[PL_SHA256_DIGEST_SIZE]) {
  uint8_t len_be[8];
  // Captured before padding, because the padding calls add to bitcount.
  for (int i = 0; i < 8; ++i) len_be[i] = static_cast<uint8_t>(ctx->bitcount >> (56 - 8 * i));
  static const uint8_t pad[64] = {0x80};
  const size_t have = ctx->fill;
  // Pads to 56 mod 64: a fill of 0 takes 56 bytes and a fill of 60 takes 60, reaching 120; the 8
  // length bytes then close the block.
  pl_sha256_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
  pl_sha256_update(ctx, len_be, 8);
  // Unlike the SHA-1 final, this leaves the context as it is.
  hash_put_be32(ctx->state, 8, digest);
}

void pl_sha256(const void* data, size_t len, uint8_t digest[PL_SHA256_DIGEST_SIZE]) {
  pl_sha256_ctx ctx;
  pl_sha256_init(&ctx);
  pl_sha256_update(&ctx, data, len);
  pl_sha256_final(&ctx, digest);
}

int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* out, size_t size) {
  auto* c = const_cast<pl_sha256_ctx*>(ctx);
  const hash_text_field f[] = {{&c->bitcount, 8, 1}, {c->state, 4, 8}, {&c->fill, 4, 1}, {c->buffer, 1, 64}};
  return hash_state_text_put(out, size, f, 4);
}

int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text) {
  // Parsed into a local so ctx is written only once every check passes. For example, a bitcount of
  // 0x208 (65 bytes) requires a fill of 1.
  pl_sha256_ctx t;
  const hash_text_field f[] = {{&t.bitcount, 8, 1}, {t.state, 4, 8}, {&t.fill, 4, 1}, {t.buffer, 1, 64}};
  if (hash_state_text_get(text, f, 4) < 0) return -1;
  // The fill indexes the 64-byte buffer and must agree with the bytes counted.
  if (t.fill >= 64 || (t.bitcount & 7) || t.fill != ((t.bitcount >> 3) & 63)) return -1;
  *ctx = t;
  return 0;
}

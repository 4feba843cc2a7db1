/*
 * Streaming SHA-1 whose only state is pl_sha1_ctx. Update adds to the 64-bit bit count and hands
 * the data to hash_block_feed with compress, which picks the SHA-NI, AVX2 or portable block
 * function on every call. Final pads through update itself, and the get/set pair turns the context
 * into text and back.
 */
#include "libpal/hash/sha1.h"

#include <bit>
#include <cstring>

#include "libpal/hash/hash_block.h"
#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/hash_state_text.h"

namespace {
using std::rotl;

void compress_portable(uint32_t st[5], const uint8_t* p, size_t blocks) {
  for (; blocks; --blocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = hash_load_be32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t x;
      if (i < 16) {
        x = w[i];
      } else {
        // w is a 16-word ring: slots (i+13), (i+8), (i+2) and i, mod 16, hold W[i-3], W[i-8],
        // W[i-14] and W[i-16], and the new W[i] replaces W[i-16].
        x = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        w[i & 15] = x;
      }
      uint32_t f;
      if (i < 20)
        f = (d ^ (b & (c ^ d))) + 0x5a827999;
      else if (i < 40)
        f = (b ^ c ^ d) + 0x6ed9eba1;
      else if (i < 60)
        f = ((b & c) | (d & (b | c))) + 0x8f1bbcdc;
      else
        f = (b ^ c ^ d) + 0xca62c1d6;
      const uint32_t t = rotl(a, 5) + f + e + x;
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
  }
}

void compress(uint32_t st[5], const uint8_t* p, size_t blocks) {
  if (!blocks) return;
  if (hash_cpu_sha_ni())
    sha1_compress_ni(st, p, blocks);
  else if (hash_cpu_avx2())
    sha1_compress_avx2(st, p, blocks);
  else
    compress_portable(st, p, blocks);
}

// Bytes waiting equal the bit count mod 512, divided by 8; the low word suffices because 2^32 is a
// multiple of 512.
size_t buffered(const pl_sha1_ctx* ctx) { return (ctx->count[0] >> 3) & 63; }
}  // namespace

void pl_sha1_init(pl_sha1_ctx* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));  // a saved text never carries stale memory
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
}

void pl_sha1_update(pl_sha1_ctx* ctx, const void* data, size_t len) {
  if (!len) return;
  // Read before the count grows: it is the fill left by earlier calls.
  const size_t have = buffered(ctx);
  const uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t{len} << 3);
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);
  hash_block_feed<64>(ctx->state, ctx->buffer, have, data, len, compress);
}

void pl_sha1_final(pl_sha1_ctx* ctx, uint8_t digest[PL_SHA1_DIGEST_SIZE]) {
  uint8_t len_be[8];
  // The length is taken before padding, because the padding calls below add to the count.
  for (int i = 0; i < 4; ++i) {
    len_be[i] = static_cast<uint8_t>(ctx->count[1] >> (24 - 8 * i));
    len_be[4 + i] = static_cast<uint8_t>(ctx->count[0] >> (24 - 8 * i));
  }
  static const uint8_t pad[64] = {0x80};
  const size_t have = buffered(ctx);
  // Pads to 56 mod 64 so the length ends a block: with 50 bytes waiting, 6 pad bytes (0x80 then
  // zeros) follow; with 60 waiting, 60 follow, reaching 120.
  pl_sha1_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
  pl_sha1_update(ctx, len_be, 8);
  hash_put_be32(ctx->state, 5, digest);
  std::memset(ctx, 0, sizeof(*ctx));
}

void pl_sha1(const void* data, size_t len, uint8_t digest[PL_SHA1_DIGEST_SIZE]) {
  pl_sha1_ctx ctx;
  pl_sha1_init(&ctx);
  pl_sha1_update(&ctx, data, len);
  pl_sha1_final(&ctx, digest);
}

int pl_sha1_get_ctx(const pl_sha1_ctx* ctx, char* out, size_t size) {
  auto* c = const_cast<pl_sha1_ctx*>(ctx);
  const hash_text_field f[] = {{c->state, 4, 5}, {c->count, 4, 2}, {c->buffer, 1, 64}};
  return hash_state_text_put(out, size, f, 3);
}

int pl_sha1_set_ctx(pl_sha1_ctx* ctx, const char* text) {
  pl_sha1_ctx t;
  const hash_text_field f[] = {{t.state, 4, 5}, {t.count, 4, 2}, {t.buffer, 1, 64}};
  // Parsed into a local so that a failure leaves ctx as it was.
  if (hash_state_text_get(text, f, 3) < 0) return -1;
  if (t.count[0] & 7) return -1;  // bytes are fed whole: a bit count is a multiple of 8
  *ctx = t;
  return 0;
}

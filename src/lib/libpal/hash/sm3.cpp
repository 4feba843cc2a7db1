/*
 * Streams SM3: update counts the bytes fed in two 32-bit halves and passes the bytes through
 * hash_block_feed to compress, which uses the AVX2 block function when hash_cpu_avx2() reports it
 * and the portable one otherwise. Final pads through update itself, then writes the state as the
 * digest. The text form saves count, state and buffer in that order; restoring parses into a
 * temporary so a bad text changes nothing. A context must be initialised before update and again
 * after final.
 */
#include "libpal/hash/sm3.h"

#include <bit>
#include <cstring>

#include "libpal/hash/hash_block.h"
#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/hash_state_text.h"
#include "libpal/hash/sm3_rounds.h"

namespace {
using std::rotl;

#define W(j) w[j]
// W'[j] is W[j] ^ W[j+4]; with j up to 63 it reads word 67, hence the 68 expanded words.
#define WP(j) (w[j] ^ w[(j) + 4])

// The message expansion depends on the word three places back: vectorising
// it only adds store-forwarding stalls, so it stays scalar where the
// compiler takes a switch per function (clang has none).
#if defined(__clang__)
#define SM3_SCALAR
#else
#define SM3_SCALAR __attribute__((optimize("no-tree-vectorize")))
#endif
SM3_SCALAR void compress_portable(uint32_t st[8], const uint8_t* p, size_t blocks) {
  uint32_t w[68];
  for (; blocks; --blocks, p += 64) {
    for (int i = 0; i < 16; ++i) w[i] = hash_load_be32(p + 4 * i);
    for (int i = 16; i < 68; ++i)
      w[i] = sm3_p1(w[i - 16] ^ w[i - 9] ^ rotl(w[i - 3], 15)) ^ rotl(w[i - 13], 7) ^ w[i - 6];
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
#pragma GCC unroll 4
    // Rounds 0 to 15 use the xor form for both FF and GG; four rounds per step bring the renamed
    // variables back to their own names.
    for (int j = 0; j < 16; j += 4) {
      SM3_ROUNDS4(j, SM3_FF0, SM3_FF0, W, WP);
    }
#pragma GCC unroll 12
    for (int j = 16; j < 64; j += 4) {
      SM3_ROUNDS4(j, SM3_FF1, SM3_GG1, W, WP);
    }
    // SM3 folds each block into the state by xor, not by addition.
    st[0] ^= a;
    st[1] ^= b;
    st[2] ^= c;
    st[3] ^= d;
    st[4] ^= e;
    st[5] ^= f;
    st[6] ^= g;
    st[7] ^= h;
  }
}

void compress(uint32_t st[8], const uint8_t* p, size_t blocks) {
  if (!blocks) return;
  if (hash_cpu_avx2())
    sm3_compress_avx2(st, p, blocks);
  else
    compress_portable(st, p, blocks);
}

// The low word alone gives the buffer fill, as 64 divides 2^32.
size_t buffered(const pl_sm3_ctx* ctx) { return ctx->count[0] & 63; }
}  // namespace

void pl_sm3_init(pl_sm3_ctx* ctx) {
  static constexpr uint32_t kInit[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                        0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
  std::memset(ctx, 0, sizeof(*ctx));  // a saved text never carries stale memory
  std::memcpy(ctx->state, kInit, sizeof(kInit));
}

void pl_sm3_update(pl_sm3_ctx* ctx, const void* data, size_t len) {
  if (!len) return;
  const size_t have = buffered(ctx);
  // The byte count carries across the two halves: {0xffffffff, 0} plus 1 becomes {0, 1}.
  const uint64_t n = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + len;
  ctx->count[0] = static_cast<uint32_t>(n);
  ctx->count[1] = static_cast<uint32_t>(n >> 32);
  hash_block_feed<64>(ctx->state, ctx->buffer, have, data, len, compress);
}

void pl_sm3_final(pl_sm3_ctx* ctx, uint8_t digest[PL_SM3_DIGEST_SIZE]) {
  // Taken before padding, which moves the count.
  const uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) << 3;
  uint8_t len_be[8];
  for (int i = 0; i < 8; ++i) len_be[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  static const uint8_t pad[64] = {0x80};
  const size_t have = buffered(ctx);
  // Pads to 56 bytes mod 64 so the length ends a block: have = 60 takes 60 bytes, reaching 120.
  pl_sm3_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
  pl_sm3_update(ctx, len_be, 8);
  hash_put_be32(ctx->state, 8, digest);
}

void pl_sm3(const void* data, size_t len, uint8_t digest[PL_SM3_DIGEST_SIZE]) {
  pl_sm3_ctx ctx;
  pl_sm3_init(&ctx);
  pl_sm3_update(&ctx, data, len);
  pl_sm3_final(&ctx, digest);
}

int pl_sm3_get_ctx(const pl_sm3_ctx* ctx, char* out, size_t size) {
  auto* c = const_cast<pl_sm3_ctx*>(ctx);
  const hash_text_field f[] = {{c->count, 4, 2}, {c->state, 4, 8}, {c->buffer, 1, 64}};
  return hash_state_text_put(out, size, f, 3);
}

int pl_sm3_set_ctx(pl_sm3_ctx* ctx, const char* text) {
  // Parsed into a copy so a failed parse leaves *ctx as it was.
  pl_sm3_ctx t;
  const hash_text_field f[] = {{t.count, 4, 2}, {t.state, 4, 8}, {t.buffer, 1, 64}};
  if (hash_state_text_get(text, f, 3) < 0) return -1;
  *ctx = t;
  return 0;
}

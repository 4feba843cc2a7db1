/*
 * MD5 as a streaming context. Init sets the four chaining words; update counts bits and hands
 * bytes to hash_block_feed, which buffers partial blocks and calls compress on whole 64-byte
 * blocks; final pads, appends the bit length and emits the digest. The context can be saved to
 * text and restored through hash_state_text, with the same three fields in the same order on both
 * sides. The one-shot, text and file helpers are built on these three calls.
 */
#include "libpal/hash/md5.h"

#include <bit>
#include <cstring>

#include "libpal/hash/hash_block.h"
#include "libpal/hash/hash_file.h"
#include "libpal/hash/hash_state_text.h"
#include "libpal/string/str_hex.h"

namespace {
using std::rotl;

// MD5 reads its message words little-endian, so big-endian hosts swap the bytes.
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// One step: add the round function, the message word and the constant to a, rotate left by s, then
// add b. It expands to two statements, so it cannot stand alone as the body of an unbraced if or
// loop.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = rotl(a, s) + b

// F1 takes each bit from y where x has a 1 and from z elsewhere. F2 takes each bit from x where z
// has a 1 and from y elsewhere. Both are written in a form with one fewer operation.
#define F1(x, y, z) (z ^ (x & (y ^ z)))
#define F2(x, y, z) (y ^ (z & (x ^ y)))
#define F3(x, y, z) (x ^ y ^ z)
#define F4(x, y, z) (y ^ (x | ~z))

// Processes `blocks` consecutive 64-byte blocks. a, b, c and d rotate roles from step to step, and
// each of the four rounds reads the message words in a different order. After each block the
// working words are added into the state.
void compress(uint32_t st[4], const uint8_t* p, size_t blocks) {
  for (; blocks; --blocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    MD5_STEP(F1, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(F1, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(F1, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(F1, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(F1, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(F1, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(F1, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(F1, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(F1, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(F1, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(F1, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(F1, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(F1, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(F1, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(F1, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(F1, b, c, d, a, x[15], 0x49b40821, 22);
    MD5_STEP(F2, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(F2, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(F2, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(F2, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(F2, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(F2, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(F2, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(F2, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(F2, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(F2, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(F2, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(F2, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(F2, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(F2, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(F2, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(F2, b, c, d, a, x[12], 0x8d2a4c8a, 20);
    MD5_STEP(F3, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(F3, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(F3, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(F3, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(F3, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(F3, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(F3, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(F3, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(F3, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(F3, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(F3, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(F3, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(F3, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(F3, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(F3, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(F3, b, c, d, a, x[2], 0xc4ac5665, 23);
    MD5_STEP(F4, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(F4, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(F4, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(F4, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(F4, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(F4, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(F4, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(F4, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(F4, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(F4, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(F4, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(F4, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(F4, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(F4, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(F4, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(F4, b, c, d, a, x[9], 0xeb86d391, 21);
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
  }
}

// The number of bytes waiting in the buffer: the bit count divided by 8, modulo 64. The low word
// is enough because 2^32 bits is a whole number of 64-byte blocks.
size_t buffered(const pl_md5_ctx* ctx) { return (ctx->count[0] >> 3) & 63; }
}  // namespace

void pl_md5_init(pl_md5_ctx* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void pl_md5_update(pl_md5_ctx* ctx, const void* data, size_t len) {
  if (!len) return;
  // Read before the count grows, since it is the buffer fill left by earlier calls.
  const size_t have = buffered(ctx);
  // The two halves form one 64-bit bit count that wraps modulo 2^64. For example, 0xFFFFFFF8 bits
  // plus one byte carries into the high word, giving low 0 and high 1.
  const uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t{len} << 3);
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);
  hash_block_feed<64>(ctx->state, ctx->buffer, have, data, len, compress);
}

void pl_md5_final(pl_md5_ctx* ctx, uint8_t digest[PL_MD5_DIGEST_SIZE]) {
  // The length is captured before padding, because the padding updates themselves add to the
  // count.
  uint8_t len_le[8];
  for (int i = 0; i < 4; ++i) {
    len_le[i] = static_cast<uint8_t>(ctx->count[0] >> (8 * i));
    len_le[4 + i] = static_cast<uint8_t>(ctx->count[1] >> (8 * i));
  }
  static const uint8_t pad[64] = {0x80};
  const size_t have = buffered(ctx);
  // Pads with 0x80 and then zeros until 56 bytes of a block are filled, leaving 8 bytes for the
  // length. With 60 bytes waiting that means 60 pad bytes, and 60 + 60 + 8 = 128 is two blocks;
  // with 0 waiting it means 56.
  pl_md5_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
  pl_md5_update(ctx, len_le, 8);
  // The digest is the state words in little-endian byte order.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (8 * k));
  // Clearing also drops the buffered message bytes, so the context must be initialised again
  // before reuse.
  std::memset(ctx, 0, sizeof(*ctx));
}

void pl_md5(const void* data, size_t len, uint8_t digest[PL_MD5_DIGEST_SIZE]) {
  pl_md5_ctx ctx;
  pl_md5_init(&ctx);
  pl_md5_update(&ctx, data, len);
  pl_md5_final(&ctx, digest);
}

int pl_md5_get_ctx(const pl_md5_ctx* ctx, char* out, size_t size) {
  // The cast is needed because hash_text_field holds a non-const pointer; hash_state_text_put only
  // reads through it.
  auto* c = const_cast<pl_md5_ctx*>(ctx);
  // The field order (A..D, count low, count high, then the 64 buffer bytes) must match
  // pl_md5_set_ctx exactly.
  const hash_text_field f[] = {{c->state, 4, 4}, {c->count, 4, 2}, {c->buffer, 1, 64}};
  return hash_state_text_put(out, size, f, 3);
}

int pl_md5_set_ctx(pl_md5_ctx* ctx, const char* text) {
  // The text is parsed into a temporary, so a rejected text leaves ctx unchanged.
  pl_md5_ctx t;
  const hash_text_field f[] = {{t.state, 4, 4}, {t.count, 4, 2}, {t.buffer, 1, 64}};
  if (hash_state_text_get(text, f, 3) < 0) return -1;
  if (t.count[0] & 7) return -1;  // bytes are fed whole: a bit count is a multiple of 8
  *ctx = t;
  return 0;
}

char* pl_md5_str_hex(const char* text, char* out) {
  out[0] = '\0';
  // A null or empty text gives an empty string, not the digest of empty input.
  if (!text || !*text) return out;
  uint8_t d[PL_MD5_DIGEST_SIZE];
  pl_md5(text, std::strlen(text), d);
  // 32 hex digits plus the terminator.
  str_bin_to_hex(d, sizeof(d), out, 33);
  return out;
}

int pl_md5_file(const char* path, uint8_t digest[PL_MD5_DIGEST_SIZE]) {
  pl_md5_ctx ctx;
  pl_md5_init(&ctx);
  const auto feed = [](void* user, const void* p, size_t n) {
    pl_md5_update(static_cast<pl_md5_ctx*>(user), p, n);
  };
  // After a failed open or read the context is abandoned without final, so digest keeps its old
  // contents.
  if (hash_file_read(path, feed, &ctx) < 0) return -1;
  pl_md5_final(&ctx, digest);
  return 0;
}

int pl_md5_file_hex(const char* path, char* out) {
  // Emptied first so that a failure leaves an empty string.
  out[0] = '\0';
  uint8_t d[PL_MD5_DIGEST_SIZE];
  if (pl_md5_file(path, d) < 0) return -1;
  str_bin_to_hex(d, sizeof(d), out, 33);
  return 0;
}

// SHA-512 (FIPS 180-4) as a streaming context whose whole state can be saved
// as a line of text and restored later, possibly in another process.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_SHA512_DIGEST_SIZE = 64;
constexpr size_t PL_SHA512_CTX_TEXT_SIZE = 554;  // longest saved text, terminator included

struct pl_sha512_ctx {
  uint64_t state[8];  // H0..H7
  uint64_t count[2];  // bits fed so far: low 64, high 64
  uint8_t buffer[128];
};

void pl_sha512_init(pl_sha512_ctx* ctx);
void pl_sha512_update(pl_sha512_ctx* ctx, const void* data, size_t len);
// Writes the digest; the context must be initialised again before reuse.
void pl_sha512_final(pl_sha512_ctx* ctx, uint8_t digest[PL_SHA512_DIGEST_SIZE]);
void pl_sha512(const void* data, size_t len, uint8_t digest[PL_SHA512_DIGEST_SIZE]);

// Saved state: 138 comma-separated hexadecimal values (H0..H7, count low and
// high, the 128 buffer bytes). 0, or -1 when `size` is too small.
int pl_sha512_get_ctx(const pl_sha512_ctx* ctx, char* out, size_t size);
// 0, or -1 (context untouched) when the text is not a valid saved state.
int pl_sha512_set_ctx(pl_sha512_ctx* ctx, const char* text);

// SHA-1 (FIPS 180-4) as a streaming context whose whole state can be saved
// as a line of text and restored later, possibly in another process.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_SHA1_DIGEST_SIZE = 20;
constexpr size_t PL_SHA1_CTX_TEXT_SIZE = 255;  // longest saved text, terminator included

struct pl_sha1_ctx {
  uint32_t state[5];  // H0..H4
  uint32_t count[2];  // bits fed so far: low, high
  uint8_t buffer[64];
};

void pl_sha1_init(pl_sha1_ctx* ctx);
void pl_sha1_update(pl_sha1_ctx* ctx, const void* data, size_t len);
// Writes the digest and zeroes the context.
void pl_sha1_final(pl_sha1_ctx* ctx, uint8_t digest[PL_SHA1_DIGEST_SIZE]);
void pl_sha1(const void* data, size_t len, uint8_t digest[PL_SHA1_DIGEST_SIZE]);

// Saved state: 71 comma-separated hexadecimal values (H0..H4, count
// low/high, the 64 buffer bytes). 0, or -1 when `size` is too small.
int pl_sha1_get_ctx(const pl_sha1_ctx* ctx, char* out, size_t size);
// 0, or -1 (context untouched) when the text is not a valid saved state.
int pl_sha1_set_ctx(pl_sha1_ctx* ctx, const char* text);

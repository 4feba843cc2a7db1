// SHA-256 (FIPS 180-4) as a streaming context whose whole state can be saved
// as a line of text and restored later, possibly in another process.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_SHA256_DIGEST_SIZE = 32;
constexpr size_t PL_SHA256_CTX_TEXT_SIZE = 290;  // longest saved text, terminator included

struct pl_sha256_ctx {
  uint64_t bitcount;  // bits fed so far
  uint32_t state[8];  // H0..H7
  uint32_t fill;      // bytes waiting in the buffer
  uint8_t buffer[64];
};

void pl_sha256_init(pl_sha256_ctx* ctx);
void pl_sha256_update(pl_sha256_ctx* ctx, const void* data, size_t len);
// Writes the digest; the context must be initialised again before reuse.
void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t digest[PL_SHA256_DIGEST_SIZE]);
void pl_sha256(const void* data, size_t len, uint8_t digest[PL_SHA256_DIGEST_SIZE]);

// Saved state: 74 comma-separated hexadecimal values (bit count, H0..H7,
// fill, the 64 buffer bytes). 0, or -1 when `size` is too small.
int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* out, size_t size);
// 0, or -1 (context untouched) when the text is not a valid saved state,
// including a fill of 64 or more or one that disagrees with the bit count.
int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text);

// SM3 (GB/T 32905-2016) as a streaming context whose whole state can be saved
// as a line of text and restored later, possibly in another process.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_SM3_DIGEST_SIZE = 32;
constexpr size_t PL_SM3_CTX_TEXT_SIZE = 282;  // longest saved text, terminator included

struct pl_sm3_ctx {
  uint32_t count[2];  // bytes fed so far: low, high
  uint32_t state[8];  // V0..V7
  uint8_t buffer[64];
};

void pl_sm3_init(pl_sm3_ctx* ctx);
void pl_sm3_update(pl_sm3_ctx* ctx, const void* data, size_t len);
// Writes the digest; the context must be initialised again before reuse.
void pl_sm3_final(pl_sm3_ctx* ctx, uint8_t digest[PL_SM3_DIGEST_SIZE]);
void pl_sm3(const void* data, size_t len, uint8_t digest[PL_SM3_DIGEST_SIZE]);

// Saved state: 74 comma-separated hexadecimal values (byte count low/high,
// V0..V7, the 64 buffer bytes). 0, or -1 when `size` is too small.
int pl_sm3_get_ctx(const pl_sm3_ctx* ctx, char* out, size_t size);
// 0, or -1 (context untouched) when the text is not a valid saved state.
int pl_sm3_set_ctx(pl_sm3_ctx* ctx, const char* text);

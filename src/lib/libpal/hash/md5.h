// MD5 (RFC 1321) as a streaming context whose whole state can be saved as a
// line of text and restored later, possibly in another process.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_MD5_DIGEST_SIZE = 16;
constexpr size_t PL_MD5_CTX_TEXT_SIZE = 246;  // longest saved text, terminator included

struct pl_md5_ctx {
  uint32_t state[4];  // A, B, C, D
  uint32_t count[2];  // bits fed so far: low, high
  uint8_t buffer[64];
};

void pl_md5_init(pl_md5_ctx* ctx);
void pl_md5_update(pl_md5_ctx* ctx, const void* data, size_t len);
// Writes the digest and zeroes the context.
void pl_md5_final(pl_md5_ctx* ctx, uint8_t digest[PL_MD5_DIGEST_SIZE]);
void pl_md5(const void* data, size_t len, uint8_t digest[PL_MD5_DIGEST_SIZE]);

// Saved state: 70 comma-separated hexadecimal values (A..D, count low/high,
// the 64 buffer bytes). 0, or -1 when `size` is too small.
int pl_md5_get_ctx(const pl_md5_ctx* ctx, char* out, size_t size);
// 0, or -1 (context untouched) when the text is not a valid saved state.
int pl_md5_set_ctx(pl_md5_ctx* ctx, const char* text);

// MD5 of a NUL-terminated text as 32 lower-case hex digits in out[33]; an
// empty text gives an empty output.
char* pl_md5_str_hex(const char* text, char* out);
// MD5 of a whole file; 0, or -1 when it cannot be opened or read (no digest).
int pl_md5_file(const char* path, uint8_t digest[PL_MD5_DIGEST_SIZE]);
// The same as 32 lower-case hex digits in out[33] (emptied first).
int pl_md5_file_hex(const char* path, char* out);

// Positioned fill writer: writes a range of a target with one byte value or
// with fresh random bytes, in pieces of a fixed buffer size.
//
// The random fill is for data (clearing a device), never for secrets: it
// comes from the process's fast, predictable generator.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpal/comm/verr.h"

enum : int32_t { PWRITEX_FILL_RANDOM = 256 };

// Writes len bytes at offset to target; the bytes written, or negative.
using pwritex_write_fn = ssize_t (*)(void* target, const void* buf, size_t len, void* none, int64_t offset);

// Zero the record before first use. write and vperror are the caller's: with
// no write routine the target is an os_file written with os_file_pwrit; with
// one, vperror must be set to describe its failures.
struct pwritex_ctx {
  int32_t fill;  // 0..255 a byte value, PWRITEX_FILL_RANDOM random bytes
  void* target;
  uint8_t* buffer;  // owned
  int32_t bufsize;  // the piece size
  pwritex_write_fn write;
  vperror_fn vperror;
  errp_rec errp;
};

// Prepares the buffer (a byte value is set once here): bufsize bytes, at
// most 1 MiB, which is then the size of a piece (ctx->bufsize). 0, or -1
// with the reason in ctx->errp: -8 when memory runs out, -2 for a fill
// outside 0..256 or a bufsize below 1.
int pwritex_init(pwritex_ctx* ctx, void* target, int32_t fill, int32_t bufsize);

// Fills [offset, offset + length). The bytes written (a short write ends the
// call early and is not an error), or -1 with ctx->errp filled.
int64_t pwritex_exec(pwritex_ctx* ctx, int64_t length, int64_t offset);

// Frees the buffer.
void pwritex_exit(pwritex_ctx* ctx);

// One-shot form over a buffer kept in `cache` (buffer, bufsize and the last
// fill value; write as above): grows the buffer to size when needed, fills
// it when the value changed (random bytes every time) and writes it in one
// call. The write's result.
ssize_t pwritex_write(pwritex_ctx* cache, void* target, int32_t fill, int32_t size, int64_t offset);

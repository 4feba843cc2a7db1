// Sector cipher: disk data enciphered in place with XTS-AES by 512-byte
// unit, the unit number (byte offset / 512) as the tweak, so the same bytes
// at the same offset always give the same result whatever buffer carries
// them.
//
// Key layout: data and tweak are enciphered under the one 256-bit key. This
// is not standard XTS-AES-256 (which takes two independent keys); it is the
// form in which this system's encrypted disks and images are written, and a
// standard implementation reads them only when given the key as both halves.
//
// Buffers above 64 KiB are cut into one piece per CPU on the workers of the
// pool "cipher_thread_pool"; the result is the same as on one thread.
// A context serves one caller at a time (its job records are shared).
#pragma once

#include <cstdint>

#include "libcrypt/aes.h"

struct cipher_bs_ctx;
struct str_vector;
struct thread_pool;

// One piece of a large buffer, handed to a pool worker.
struct cipher_bs_job {
  int64_t offset;  // byte offset of the piece on the disk
  uint8_t* buf;
  uint32_t len;
  cipher_bs_ctx* ctx;
};

struct cipher_bs_ctx {
  uint32_t id;  // AES_CIPHER_ID
  aes_ks ks;    // schedules of the current key
  int32_t threads;
  cipher_bs_job* jobs;  // `threads` records, reused by every call
  thread_pool* pool;
};

// A new context for the cipher `name` ("aes" only, case-sensitive), with
// one pool worker per CPU; null for an unknown name or when the pool cannot
// be made (logged). Set the key before the first call.
cipher_bs_ctx* cipher_bs_open(const char* name);
// As cipher_bs_open with `threads` pieces and workers (at least 1).
cipher_bs_ctx* cipher_bs_open_imp(const char* name, int32_t threads);

// Loads the 256-bit key at key[0..31] (replacing any earlier one); 0, or -1.
int cipher_setkey(cipher_bs_ctx* ctx, const uint8_t* key);

// Enciphers (deciphers) len bytes of buf in place as the disk bytes at byte
// offset `offset`. 0; -1 (errno EINVAL, buffer unchanged) when len is not a
// whole number of 512-byte units, since a partial unit cannot be enciphered.
int cipher_bs_enc(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len);
int cipher_bs_dec(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len);

// Stops the pool and frees the context; the key schedules are wiped. 0.
int cipher_bs_close(cipher_bs_ctx* ctx);

// A new owning string vector of the supported cipher names; the caller
// frees it with str_vector_free.
str_vector* cipher_bs_names();

// Hashing byte ranges of an input with any set of twelve algorithms at once:
// six streaming digests over the whole input and six per-block ("p") forms
// that digest every block separately, list the block digests of the last
// range and fold all block digests into a position-wise sum.
//
// The caller's thread reads pieces into a small ring of buffers. The
// per-block forms alone are hashed on a thread pool; with a streaming digest
// every piece is hashed on the reading thread, in order, while it is still
// in the caches. An input that takes reads from several threads at once is
// read by the pool's workers themselves, each hashing the blocks it read. The state can
// be written out as text and given back to resume. A context is used from
// one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/tframe/file_read.h"

struct file_piece_ring;
struct file_readahead;
struct mem_add;
struct str_buf;
struct str_vector;
struct thread_pool;
struct XXH3_state_s;
struct pl_md5_ctx;
struct pl_sha1_ctx;
struct pl_sha256_ctx;
struct pl_sha512_ctx;
struct pl_sm3_ctx;

enum hash_algo_flags : uint32_t {
  HASH_MD5 = 0x1,
  HASH_SHA1 = 0x2,
  HASH_PMD5 = 0x4,
  HASH_PSHA1 = 0x8,
  HASH_SHA256 = 0x10,
  HASH_PSHA256 = 0x20,
  HASH_SHA512 = 0x40,
  HASH_PSHA512 = 0x80,
  HASH_SM3 = 0x100,
  HASH_PSM3 = 0x200,
  HASH_XXH3 = 0x400,
  HASH_PXXH3 = 0x800,
};

struct file_hash_param {
  uint32_t flags;
  void* user;
  file_pread_fn pread;  // null: os_file_pread with user as the os_file
  vperror_fn vperror;   // describes a failed read of pread
  // The same reads, safe from several threads at once: the pool's workers
  // then read their own blocks. Null: one thread reads.
  file_pread_shared_fn pread_shared;
  int32_t timeout_ms;   // waiting for the workers; 0 means 120000
  int64_t end_limit;    // reads never go past it; 0 none
  int32_t ra_size;      // read-ahead buffer; 0 means 2 MiB
  int32_t bs;           // block size
  int32_t count;        // blocks per range; 0: fixed by the first range
  uint8_t use_pool;
  const char* saved;  // state report to resume from; may be null
  thread_pool* pool;  // external pool; may be null
  const uint32_t* attr;
};

struct file_hash_ctx {
  uint32_t flags;
  void* user;
  file_pread_fn pread;
  vperror_fn vperror;
  file_pread_shared_fn pread_shared;  // only kept with the pool
  errp_rec* errp;
  int64_t end_limit;
  int32_t bs;
  int32_t count;
  uint32_t max_len;
  char* saved;
  uint8_t use_pool;
  int32_t timeout_ms;
  mem_add* acc[6];  // pmd5, psha1, psha256, psha512, psm3, pxxh3
  pl_md5_ctx* md5;
  pl_sha1_ctx* sha1;
  pl_sha256_ctx* sha256;
  pl_sha512_ctx* sha512;
  pl_sm3_ctx* sm3;
  XXH3_state_s* xxh3;
  str_buf* report;
  uint32_t attr[2];
  const uint32_t* attr_p;
  file_readahead* ra;
  file_piece_ring* ring;  // the pieces between the reading and the hashing
  uint8_t ext_pool;
  thread_pool* pool;  // only when only per-block forms are asked
  std::atomic<int32_t> stop;
  int64_t last_len;  // bytes read by the last range, also one that failed
};

// A context, or null with errp filled (-37 flags out of range, -2 no flags,
// a negative end limit or a saved state that does not restore, -8 memory).
file_hash_ctx* file_hash_open(const file_hash_param* param, errp_rec* errp);
// Hashes [offset, offset + length): 0, or -1 with errp filled. A short block
// (the input ended inside it) ends the range with success; an input with no
// byte left before the range is complete fails it with -110.
int file_hash_cal(file_hash_ctx* ctx, int64_t offset, uint32_t length);
// The digest of the first algorithm, in canonical order, enabled and set in
// flags; 0, or -1 when none matches or size is too small.
int file_hash_final(file_hash_ctx* ctx, uint32_t flags, uint8_t* out, size_t size);
int file_hash_get_ctx(file_hash_ctx* ctx, char* out, size_t size);
int file_hash_get_plist(file_hash_ctx* ctx, char* out, size_t size);
int file_hash_set_ctx(file_hash_ctx* ctx, const char* text);
int file_hash_find_ctx(const char* text, uint32_t bit, char* out, size_t size);
int file_hash_split_plist(const char* line, str_vector* v);
int file_hash_str_2_flag(const char* text);
const char* file_hash_flag_2_str(uint32_t flags);
void file_hash_close(file_hash_ctx* ctx);

// Digest size of one algorithm bit; 0 for anything else.
int file_hash_digest_size(uint32_t bit);

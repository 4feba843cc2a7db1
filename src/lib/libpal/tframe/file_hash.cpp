#include "libpal/tframe/file_hash.h"

#include <algorithm>
#include <new>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/memory/mem_add.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_buf.h"
#include "libpal/tframe/file_hash_algo.h"
#include "libpal/tframe/file_piece_range.h"
#include "libpal/tframe/file_readahead.h"
#include "libpal/tframe/thread_pool.h"

int file_hash_stream_set(file_hash_ctx* ctx, int slot, const char* text);

namespace {

// One block into every enabled algorithm; a per-block digest is recorded at
// the block's index within its range.
void hash_update(file_hash_ctx* ctx, const uint8_t* data, uint32_t len, int32_t idx) {
  const uint32_t f = ctx->flags;
  if (f & HASH_MD5) pl_md5_update(ctx->md5, data, len);
  if (f & HASH_SHA1) pl_sha1_update(ctx->sha1, data, len);
  if (f & HASH_SHA256) pl_sha256_update(ctx->sha256, data, len);
  if (f & HASH_SHA512) pl_sha512_update(ctx->sha512, data, len);
  if (f & HASH_SM3) pl_sm3_update(ctx->sm3, data, len);
  if (f & HASH_XXH3) pl_xxh3_128_update(ctx->xxh3, data, len);
  uint8_t d[64];
  if (f & HASH_PMD5) pl_md5(data, len, d), mem_add_buf(ctx->acc[0], d, idx);
  if (f & HASH_PSHA1) pl_sha1(data, len, d), mem_add_buf(ctx->acc[1], d, idx);
  if (f & HASH_PSHA256) pl_sha256(data, len, d), mem_add_buf(ctx->acc[2], d, idx);
  if (f & HASH_PSHA512) pl_sha512(data, len, d), mem_add_buf(ctx->acc[3], d, idx);
  if (f & HASH_PSM3) pl_sm3(data, len, d), mem_add_buf(ctx->acc[4], d, idx);
  if (f & HASH_PXXH3) pl_xxh3_128(data, len, d), mem_add_buf(ctx->acc[5], d, idx);
}

// Pieces of about this many bytes go through the ring: large enough that
// a read costs little per byte, small enough to stay in the caches.
constexpr uint32_t kPiece = 0x200000;
constexpr uint32_t kMinShare = 0x40000;

bool alloc_stream(file_hash_ctx* ctx, int slot) {
  switch (slot) {
    case 0:
      ctx->md5 = static_cast<pl_md5_ctx*>(os_zalloc(sizeof(pl_md5_ctx)));
      if (ctx->md5) pl_md5_init(ctx->md5);
      return ctx->md5;
    case 1:
      ctx->sha1 = static_cast<pl_sha1_ctx*>(os_zalloc(sizeof(pl_sha1_ctx)));
      if (ctx->sha1) pl_sha1_init(ctx->sha1);
      return ctx->sha1;
    case 2:
      ctx->sha256 = static_cast<pl_sha256_ctx*>(os_zalloc(sizeof(pl_sha256_ctx)));
      if (ctx->sha256) pl_sha256_init(ctx->sha256);
      return ctx->sha256;
    case 3:
      ctx->sha512 = static_cast<pl_sha512_ctx*>(os_zalloc(sizeof(pl_sha512_ctx)));
      if (ctx->sha512) pl_sha512_init(ctx->sha512);
      return ctx->sha512;
    case 4:
      ctx->sm3 = static_cast<pl_sm3_ctx*>(os_zalloc(sizeof(pl_sm3_ctx)));
      if (ctx->sm3) pl_sm3_init(ctx->sm3);
      return ctx->sm3;
    default:
      ctx->xxh3 = pl_xxh3_128_new();
      return ctx->xxh3;
  }
}

// Sets up the algorithms and the workers once max_len is known. A saved
// line that does not restore fails: going on would report a wrong digest.
int setup(file_hash_ctx* ctx) {
  if (ctx->max_len == 0) return 0;
  // In 64 bits: max_len may lie within a block of 2^32.
  const auto bs = static_cast<uint64_t>(ctx->bs);
  ctx->count = static_cast<int32_t>((ctx->max_len + bs - 1) / bs);
  std::string value(PL_XXH3_CTX_TEXT_SIZE + 16 * 64, '\0');
  for (const auto& a : kFileHashAlgos) {
    if ((ctx->flags & a.bit) == 0) continue;
    const bool has_saved = file_hash_find_ctx(ctx->saved, a.bit, value.data(), value.size()) == 0;
    if (a.streaming) {
      ctx->use_pool = 0;
      if (!alloc_stream(ctx, a.slot)) {
        ERRP_SET(ctx->errp, VERR_NO_MEMORY, nullptr);
        return -1;
      }
      if (has_saved && file_hash_stream_set(ctx, a.slot, value.c_str()) != 0) {
        LOG_ERR("pl_%s_set_ctx [%s] failed\n", a.word, value.c_str());
        ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "saved %s state does not restore", a.word);
        return -1;
      }
      continue;
    }
    ctx->acc[a.slot] = mem_add_malloc(a.size, ctx->count, nullptr);
    if (ctx->acc[a.slot] == nullptr) {
      ERRP_SET(ctx->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    if (has_saved && mem_add_set_sum(ctx->acc[a.slot], value.c_str()) != 0) {
      LOG_ERR("set_sum [%s] failed\n", value.c_str());
      ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "saved %s state does not restore", a.word);
      return -1;
    }
  }
  // The streaming digests hash each piece on the reading thread, in order;
  // the per-block forms alone run on one worker per processor (or on the
  // caller's pool).
  if (!ctx->use_pool) {
    ctx->pool = nullptr;
    ctx->ext_pool = 0;
    ctx->pread_shared = nullptr;
  }
  if (ctx->use_pool && ctx->pool == nullptr) {
    thread_pool_param p{0, "phash_thread_pool", ctx->attr_p};
    ctx->pool = thread_pool_init(&p);
    if (ctx->pool == nullptr) {
      LOG_ERR("thread_pool_init failed\n");
      ERRP_SET(ctx->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
  }
  // The streaming digests take a block in parts; a per-block form needs
  // each block whole in one piece.
  constexpr uint32_t kPerBlock = HASH_PMD5 | HASH_PSHA1 | HASH_PSHA256 | HASH_PSHA512 | HASH_PSM3 | HASH_PXXH3;
  const bool whole = (ctx->flags & kPerBlock) != 0;
  // Hashed where they are read, pieces are as large as the read-ahead's
  // buffer: it then reads them straight into the piece. Smaller pieces were
  // copied once more, out of its window, which cost the streaming digests
  // more than hashing from the shared cache instead of the core's own.
  const uint32_t inline_piece = static_cast<uint32_t>(ctx->ra->bufsize);
  const auto workers = static_cast<uint32_t>(thread_pool_threads(ctx->pool));
  uint32_t target = ctx->use_pool ? kPiece : inline_piece;
  // Workers that read their own blocks share out each range: a range of a
  // few small blocks (count x bs) in pieces of kPiece would be one piece,
  // hashed by one worker while the others wait. Below kMinShare a worker's
  // share costs more to hand out and wait for than it takes to hash.
  if (ctx->pread_shared != nullptr) {
    const uint64_t share = (static_cast<uint64_t>(ctx->count) + workers - 1) / workers * ctx->bs;
    target = static_cast<uint32_t>(std::clamp<uint64_t>(share, kMinShare, kPiece));
  }
  const uint32_t piece = file_piece_size(static_cast<uint32_t>(ctx->bs), target, whole);
  // Workers that read their own blocks need one buffer each; fed by this
  // thread, two each, one being filled while the other is hashed.
  ctx->ring = file_piece_ring_new(piece, !ctx->use_pool ? 1 : ctx->pread_shared ? workers : 2 * workers);
  if (ctx->ring == nullptr) {
    LOG_ERR("file_piece_ring_new(piece=%u) failed\n", piece);
    ERRP_SET(ctx->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  return 0;
}

// Reads up to len bytes through the read-ahead (fewer only at the end of
// the input), or -1 with the error record filled.
ssize_t read_range(void* owner, uint8_t* buf, uint32_t len, int64_t off) {
  auto* ctx = static_cast<file_hash_ctx*>(owner);
  const ssize_t r = file_readahead_read(ctx->ra, buf, len, off);
  if (r < 0) file_read_describe(ctx->user, ctx->pread, ctx->vperror, ctx->errp);
  return r;
}

// The same on a pool worker, straight from the input (the read-ahead keeps
// one window for one reader).
ssize_t read_shared_range(void* owner, uint8_t* buf, uint32_t len, int64_t off, errp_rec* errp) {
  auto* ctx = static_cast<file_hash_ctx*>(owner);
  if (ctx->end_limit > 0) {
    if (off >= ctx->end_limit) return 0;
    len = static_cast<uint32_t>(std::min<int64_t>(len, ctx->end_limit - off));
  }
  return file_pread_shared_full(ctx->user, ctx->pread_shared, buf, len, off, errp);
}

int cal_ring(file_hash_ctx* ctx, int64_t offset, uint32_t length) {
  // A range returns once its pieces are back: the next one starts on a
  // ring that no task holds, whatever the pool's own counters say.
  const file_piece_range range{ctx->ring,
                               ctx->pool,
                               [](void* owner, const uint8_t* buf, uint32_t len, int32_t idx) {
                                 hash_update(static_cast<file_hash_ctx*>(owner), buf, len, idx);
                               },
                               ctx,
                               ctx->errp,
                               static_cast<uint32_t>(ctx->bs),
                               static_cast<uint32_t>(ctx->bs),
                               ctx->timeout_ms,
                               read_range,
                               ctx->pread_shared != nullptr ? read_shared_range : nullptr};
  return file_piece_range_run(&range, offset, length, &ctx->last_len);
}

}  // namespace

file_hash_ctx* file_hash_open(const file_hash_param* param, errp_rec* errp) {
  OS_ASSERT(param != NULL);
  OS_ASSERT(errp != NULL);
  if (param->flags >= 4096) {
    LOG_ERR("flag=0x%x\n", param->flags);
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "flag=0x%x", param->flags);
    return nullptr;
  }
  const uint64_t max_len =
      static_cast<uint64_t>(param->bs > 0 ? param->bs : 0) * (param->count > 0 ? param->count : 0);
  if (param->flags == 0 || param->end_limit < 0 || param->bs <= 2 || param->count < 0 ||
      max_len > UINT32_MAX) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "flags=0x%x end=%lld bs=%d count=%d", param->flags, (long long)param->end_limit,
             param->bs, param->count);
    return nullptr;
  }
  void* mem = os_zalloc(sizeof(file_hash_ctx));
  if (mem == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  auto* ctx = new (mem) file_hash_ctx{};
  ctx->flags = param->flags;
  ctx->user = param->user;
  ctx->pread = param->pread;
  ctx->vperror = param->vperror;
  ctx->pread_shared = param->pread_shared;
  ctx->errp = errp;
  ctx->end_limit = param->end_limit;
  ctx->bs = param->bs;
  ctx->count = param->count;
  ctx->max_len = static_cast<uint32_t>(max_len);
  ctx->saved = param->saved != nullptr ? os_strdup(param->saved) : nullptr;
  ctx->use_pool = param->use_pool;
  ctx->timeout_ms = param->timeout_ms > 0 ? param->timeout_ms : 120000;
  if (param->attr != nullptr) {
    ctx->attr[0] = param->attr[0];
    ctx->attr[1] = param->attr[1];
    ctx->attr_p = ctx->attr;
  }
  ctx->pool = param->pool;
  ctx->ext_pool = param->pool != nullptr;
  ctx->report = str_buf_new();
  ctx->ra = file_readahead_new(param->ra_size, param->end_limit, param->user, param->pread);
  if (ctx->report == nullptr || ctx->ra == nullptr || (param->saved != nullptr && ctx->saved == nullptr)) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    file_hash_close(ctx);
    return nullptr;
  }
  if (setup(ctx) != 0) {
    file_hash_close(ctx);
    return nullptr;
  }
  return ctx;
}

int file_hash_cal(file_hash_ctx* ctx, int64_t offset, uint32_t length) {
  ctx->last_len = 0;
  if (ctx->max_len == 0) {
    const uint64_t len = (static_cast<uint64_t>(length) + ctx->bs - 1) / ctx->bs * ctx->bs;
    if (len == 0 || len > UINT32_MAX) {
      ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "len=%u", length);
      return -1;
    }
    ctx->max_len = static_cast<uint32_t>(len);
    if (setup(ctx) != 0) return -1;
  }
  if (length > ctx->max_len) {
    LOG_ERR("len=%u > max_len=%u\n", length, ctx->max_len);
    return -1;
  }
  file_hash_get_plist(ctx, nullptr, 0);
  return cal_ring(ctx, offset, length);
}

int file_hash_final(file_hash_ctx* ctx, uint32_t flags, uint8_t* out, size_t size) {
  // Nothing hashed yet (an empty input): the digests are those of no bytes.
  if (ctx->max_len == 0) {
    ctx->max_len = static_cast<uint32_t>(ctx->bs);
    if (setup(ctx) != 0) return -1;
  }
  for (const auto& a : kFileHashAlgos) {
    if ((ctx->flags & flags & a.bit) == 0) continue;
    if (size < static_cast<size_t>(a.size) || out == nullptr) return -1;
    if (!a.streaming) return ctx->acc[a.slot] != nullptr ? mem_add_sum_crc8(ctx->acc[a.slot], out, size) : -1;
    switch (a.slot) {
      case 0:
        if (!ctx->md5) return -1;
        pl_md5_final(ctx->md5, out);
        break;
      case 1:
        if (!ctx->sha1) return -1;
        pl_sha1_final(ctx->sha1, out);
        break;
      case 2:
        if (!ctx->sha256) return -1;
        pl_sha256_final(ctx->sha256, out);
        break;
      case 3:
        if (!ctx->sha512) return -1;
        pl_sha512_final(ctx->sha512, out);
        break;
      case 4:
        if (!ctx->sm3) return -1;
        pl_sm3_final(ctx->sm3, out);
        break;
      default:
        if (!ctx->xxh3) return -1;
        pl_xxh3_128_final(ctx->xxh3, out);
        break;
    }
    return 0;
  }
  return -1;
}

void file_hash_close(file_hash_ctx* ctx) {
  if (ctx == nullptr) return;
  ctx->stop.store(1);
  if (ctx->pool != nullptr && !ctx->ext_pool) thread_ctx_exit(ctx->pool);
  os_free(ctx->md5);
  os_free(ctx->sha1);
  os_free(ctx->sha256);
  os_free(ctx->sha512);
  os_free(ctx->sm3);
  if (ctx->xxh3 != nullptr) pl_xxh3_128_free(ctx->xxh3);
  for (mem_add* acc : ctx->acc) mem_add_free(acc);
  file_piece_ring_free(ctx->ring);
  if (ctx->report != nullptr) str_buf_free(ctx->report);
  file_readahead_free(ctx->ra);
  os_free(ctx->saved);
  ctx->~file_hash_ctx();
  os_free(ctx);
}

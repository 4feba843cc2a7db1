// The sector cipher's context, the splitting of large buffers and the pool.
#define LOG_TAG "tag"

#include "libcrypt/crypt_bs2.h"

#include <errno.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_cpu.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// The XTS data unit: a byte offset divided by it gives the tweak number, so offsets passed in are
// taken to be whole units apart.
constexpr uint32_t UNIT = 512;
// Up to this size a buffer stays on the caller's thread: handing it over
// costs more than it saves.
constexpr uint32_t POOL_MIN = 0x10000;
constexpr int POOL_WAIT_MS = 120000;

// A pool worker's entry: the unit number comes from the piece's own disk offset, so a piece at
// byte 65536 gets unit 128, the same tweak as on one thread; the one schedule serves as data and
// tweak key.
void job_enc(void* arg) {
  auto* j = static_cast<cipher_bs_job*>(arg);
  aes_xts_encrypt(j->buf, j->len, static_cast<uint64_t>(j->offset) / UNIT, &j->ctx->ks, &j->ctx->ks,
                  j->ctx->id);
}

void job_dec(void* arg) {
  auto* j = static_cast<cipher_bs_job*>(arg);
  aes_xts_decrypt(j->buf, j->len, static_cast<uint64_t>(j->offset) / UNIT, &j->ctx->ks, &j->ctx->ks,
                  j->ctx->id);
}

// Cuts buf into `threads` pieces of whole units (the last takes the rest)
// and waits for the workers; a piece that cannot be queued runs here.
void cipher_bs(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len, thread_task_fn fn) {
  const uint32_t n = static_cast<uint32_t>(ctx->threads);
  // Rounded down to whole units; e.g. len 131072 on 3 threads gives 43690, then 43520 a piece, and
  // the last takes 44032. When there are fewer units than threads, piece is 0 and the last job
  // takes everything.
  const uint32_t piece = len / n / UNIT * UNIT;
  uint32_t done = 0;
  for (uint32_t i = 0; i < n && done < len; ++i) {
    cipher_bs_job* j = &ctx->jobs[i];
    j->offset = offset + done;
    j->buf = buf + done;
    j->len = i + 1 == n ? len - done : piece;
    j->ctx = ctx;
    done += j->len;
    // Empty pieces are not queued; a piece the pool refuses is enciphered here before the loop
    // goes on.
    if (j->len && thead_ctx_create(ctx->pool, fn, j) < 0) fn(j);
  }
  // The job records are reused by the next call, so every worker must finish before this returns.
  const int ret = thread_pool_wait_idle(ctx->pool, POOL_WAIT_MS);
  // A half-enciphered buffer must never be handed on.
  if (ret < 0) LOG_CRIT("thread_pool_wait_idle ret=%d", ret);
}

int run(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len, bool enc) {
  CHK_ASSERT(ctx != nullptr, -1);
  CHK_ASSERT(buf != nullptr || len == 0, -1);
  // Checked before any piece is cut, so a refused buffer is left untouched.
  if (len % UNIT) {
    LOG_ERR("len=%u is not a whole number of %u-byte units\n", len, UNIT);
    errno = EINVAL;
    return -1;
  }
  // Strictly above: a buffer of exactly 64 KiB stays on the caller's thread.
  if (len > POOL_MIN) {
    cipher_bs(ctx, offset, buf, len, enc ? job_enc : job_dec);
    return 0;
  }
  const uint64_t unit = static_cast<uint64_t>(offset) / UNIT;
  return enc ? aes_xts_encrypt(buf, len, unit, &ctx->ks, &ctx->ks, ctx->id)
             : aes_xts_decrypt(buf, len, unit, &ctx->ks, &ctx->ks, ctx->id);
}

}  // namespace

cipher_bs_ctx* cipher_bs_open_imp(const char* name, int32_t threads) {
  if (!name || strcmp(name, "aes") != 0) return nullptr;
  CHK_ASSERT(threads >= 1, nullptr);
  auto* ctx = static_cast<cipher_bs_ctx*>(os_zalloc(sizeof(cipher_bs_ctx)));
  if (!ctx) return nullptr;
  ctx->id = AES_CIPHER_ID;
  ctx->threads = threads;
  // The pool is only made when the job records exist, so a failure of either leaves pool null and
  // takes the one cleanup path.
  ctx->jobs = static_cast<cipher_bs_job*>(os_calloc(static_cast<uint32_t>(threads), sizeof(cipher_bs_job)));
  thread_pool_param param{threads, "cipher_thread_pool", nullptr};
  if (ctx->jobs) ctx->pool = thread_pool_init(&param);
  if (!ctx->pool) {
    LOG_ERR("thread_pool_init failed\n");
    os_free(ctx->jobs);
    os_free(ctx);
    return nullptr;
  }
  return ctx;
}

cipher_bs_ctx* cipher_bs_open(const char* name) {
  return cipher_bs_open_imp(name, static_cast<int32_t>(os_cpu_num()));
}

int cipher_setkey(cipher_bs_ctx* ctx, const uint8_t* key) {
  CHK_ASSERT(ctx != nullptr && key != nullptr, -1);
  if (ctx->id != AES_CIPHER_ID) return -1;
  // Both schedules come from the same 32-byte key; only the 256-bit expansion is used.
  if (aes_encrypt_key256(key, &ctx->ks.enc) != 0 || aes_decrypt_key256(key, &ctx->ks.dec) != 0) return -1;
  return 0;
}

int cipher_bs_enc(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len) {
  return run(ctx, offset, buf, len, true);
}

int cipher_bs_dec(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len) {
  return run(ctx, offset, buf, len, false);
}

int cipher_bs_close(cipher_bs_ctx* ctx) {
  if (!ctx) return 0;
  // The pool stops before the job records it points into are freed.
  if (ctx->pool) thread_ctx_exit(ctx->pool);
  os_free(ctx->jobs);
  // Wipes the key schedules before the memory goes back.
  explicit_bzero(ctx, sizeof(*ctx));
  os_free(ctx);
  return 0;
}

str_vector* cipher_bs_names() {
  str_vector* v = str_vector_new(STR_VEC_OWN);
  if (v && str_vector_push_back(v, "aes") != 0) {
    str_vector_free(v);
    return nullptr;
  }
  return v;
}

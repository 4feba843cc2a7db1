#define LOG_TAG "zqz"
#include "libzqz/zqz_behind.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "libpack/pack_split.h"
#include "libpal/comm/verr.h"
#include "libpal/tframe/thread_pool.h"
#include "libzqz/zqz_priv.h"

struct zqz_behind {
  thread_pool* pool = nullptr;
  bool busy = false;  // a record posted and not waited for; the owner's only
  // The record in flight, then its outcome: 0 stored, or the errno of a
  // write that failed and was taken back.
  zqz_handle* h = nullptr;
  iovec data[ZSPLIT_MAX_RANGES];
  int count = 0;
  uint32_t len = 0, zlen = 0;
  int64_t offset = 0;
  int eno = 0;
  // A failure waited for and not yet told: kept apart from the record in
  // flight, so that a later record cannot change what is told.
  bool unreported = false;
  int64_t lost_offset = 0;
  int lost_eno = 0;
};

namespace {

void write_job(void* arg) {
  auto* b = static_cast<zqz_behind*>(arg);
  b->eno = zqz_append_record(b->h, b->data, b->count, b->len, b->zlen);
}

zqz_behind* behind_of(zqz_handle* h) {
  if (h->behind || h->behind_off) return h->behind;
  auto* b = new (std::nothrow) zqz_behind;
  thread_pool_param param{1, "zqz_w", nullptr};
  if (b) b->pool = thread_pool_init(&param);
  if (!b || !b->pool) {
    delete b;
    h->behind_off = 1;
    return nullptr;
  }
  h->behind = b;
  return b;
}

}  // namespace

bool zqz_behind_post(zqz_handle* h, const iovec* data, int count, uint32_t len, uint32_t zlen) {
  zqz_behind_wait(h);
  zqz_behind* b = behind_of(h);
  if (!b || count <= 0 || count > ZSPLIT_MAX_RANGES) return false;
  std::copy(data, data + count, b->data);
  b->h = h;
  b->count = count;
  b->len = len;
  b->zlen = zlen;
  b->offset = h->head.length;
  b->eno = 0;
  if (thead_ctx_create(b->pool, write_job, b) != 0) return false;
  b->busy = true;
  return true;
}

void zqz_behind_wait(zqz_handle* h) {
  zqz_behind* b = h ? h->behind : nullptr;
  if (!b || !b->busy) return;
  thread_pool_wait_idle(b->pool, -1);
  b->busy = false;
  if (b->eno != 0 && !b->unreported) {
    b->unreported = true;
    b->lost_offset = b->offset;
    b->lost_eno = b->eno;
  }
}

int zqz_behind_settle(zqz_handle* h) {
  zqz_behind_wait(h);
  zqz_behind* b = h ? h->behind : nullptr;
  if (!b || !b->unreported) return 0;
  b->unreported = false;
  char text[256];
  ERRP_SET(h->errp, os_verr_get(b->lost_eno), "the block at offset %lld was not stored: %s",
           static_cast<long long>(b->lost_offset), os_strerror_buf(b->lost_eno, text, sizeof(text)));
  errno = b->lost_eno;
  return -1;
}

int zqz_set_write_behind(zqz_handle* h, int on) {
  if (!h) return -1;
  if (on) {
    h->behind_on = 1;
    return 0;
  }
  h->behind_on = 0;
  return zqz_behind_settle(h);
}

void zqz_behind_free(zqz_handle* h) {
  zqz_behind_wait(h);
  if (!h || !h->behind) return;
  thread_ctx_exit(h->behind->pool);
  delete h->behind;
  h->behind = nullptr;
}

#define LOG_TAG "dd_a"
#include "libdd/dd_diff.h"

#include <cstdio>

#include "libdd/dd_parts.h"
#include "libdd/libdd.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"

namespace {
int not_supported(const char* what) {
  LOG_ERR("%s: Not supported.\n", what);
  return -37;
}
}  // namespace

int dd_diff_new(dd_ctx* ctx, const dd_opt* opt) {
  if (ctx->mode != DD_MODE_DIFF_BIN) {
    if (opt->mbs == 0) {
      LOG_ERR("hash_bs must > 0");
      return -1;
    }
    if (opt->ibs % opt->mbs != 0) {
      LOG_ERR("hash_bs=%d bs/hash_bs Must be a multiple", opt->mbs);
      return -1;
    }
  }
  auto* d = static_cast<dd_diff_rec*>(os_calloc(1, sizeof(dd_diff_rec)));
  if (d == nullptr) return -1;
  ctx->diff = d;
  d->diff_unit = opt->diff_unit;
  d->diff_max_count = opt->diff_max_count;
  d->bs_count = opt->bs_count;
  d->step_size = opt->ibs;
  d->hash_algo = static_cast<uint32_t>(opt->hash_flags);
  d->hash_bs = opt->mbs;
  d->use_thread_pool = (opt->flags & DD_CONV_CAL_ONE_TASK) == 0;
  d->force_local = (opt->flags & DD_CONV_CAL_FORCE_LOCAL) != 0;
  int bufs = ctx->mode == DD_MODE_DIFF_BIN ? 1 : 2;
  for (int i = 0; i < bufs; i++) {
    d->step_buf[i] = static_cast<uint8_t*>(os_malloc_align(static_cast<size_t>(opt->ibs), 4096));
    if (d->step_buf[i] == nullptr) {
      fprintf(stderr, "malloc [%u] fail\n", static_cast<unsigned>(opt->ibs));
      return -1;
    }
  }
  if (ctx->mode != DD_MODE_DIFF_BIN) ctx->ibs = ctx->obs = opt->bs_count * opt->mbs;
  ctx->has_input = ctx->has_output = 1;
  return 0;
}

void dd_diff_free(dd_ctx* ctx) {
  if (ctx->diff == nullptr) return;
  for (uint8_t*& b : ctx->diff->step_buf) os_free_align(b);
  os_free(ctx->diff);
  ctx->diff = nullptr;
}

// The steps below are not in this build yet: each fails with -37 and says so.
int dd_diff_open(dd_ctx*) { return not_supported("dd_diff_open"); }
void dd_diff_sizes_differ(dd_ctx*) {}
int diff_sync(dd_ctx*) { return not_supported("diff_sync"); }
int dd_diff_verdict(dd_ctx*) { return not_supported("dd_diff_verdict"); }
int dd_sync_truncate(dd_ctx*) { return not_supported("dd_sync_truncate"); }
int dd_diff_report(dd_ctx*) { return not_supported("dd_diff_report"); }
void dd_diff_progress_text(dd_ctx*, char* out, size_t size) {
  if (size > 0) out[0] = '\0';
}
int64_t dd_sync_bytes(dd_ctx*) { return 0; }

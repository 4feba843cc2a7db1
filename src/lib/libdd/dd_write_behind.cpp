// Letting the output store a block while the copy goes on to the next, and
// taking the counts back when a block reported stored was not.
#define LOG_TAG "dd_a"
#include <new>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"

// What a step changes, as it stood when the step began.
struct dd_step_mark {
  bool valid = false;
  int64_t in_offset = 0, in_bytes = 0, out_offset = 0, bytes = 0, bad_bytes = 0;
  int64_t rec_in[2] = {}, rec_out[2] = {};
  uint8_t zero_filled = 0;
  pl_md5_ctx md5{};
  pl_sha1_ctx sha1{};
};

// The marks of the current step and of the one before, in turn.
struct dd_behind {
  dd_step_mark marks[2];
  int cur = 0;
};

namespace {

void save(const dd_ctx* ctx, dd_step_mark* m) {
  m->valid = true;
  m->in_offset = ctx->in_offset;
  m->in_bytes = ctx->in_bytes;
  m->out_offset = ctx->out_offset;
  m->bytes = ctx->bytes;
  m->bad_bytes = ctx->bad_bytes;
  m->rec_in[0] = ctx->rec_in_full;
  m->rec_in[1] = ctx->rec_in_part;
  m->rec_out[0] = ctx->rec_out_full;
  m->rec_out[1] = ctx->rec_out_part;
  m->zero_filled = ctx->zero_filled;
  if (ctx->md5 != nullptr) m->md5 = *ctx->md5;
  if (ctx->sha1 != nullptr) m->sha1 = *ctx->sha1;
}

void restore(dd_ctx* ctx, const dd_step_mark& m) {
  ctx->in_offset = ctx->pending_in_offset = m.in_offset;
  ctx->in_bytes = ctx->pending_in_bytes = m.in_bytes;
  ctx->out_offset = m.out_offset;
  ctx->bytes = m.bytes;
  ctx->bad_bytes = m.bad_bytes;
  ctx->rec_in_full = ctx->pending_rec_in[0] = m.rec_in[0];
  ctx->rec_in_part = ctx->pending_rec_in[1] = m.rec_in[1];
  ctx->rec_out_full = m.rec_out[0];
  ctx->rec_out_part = m.rec_out[1];
  ctx->zero_filled = m.zero_filled;
  if (ctx->md5 != nullptr) *ctx->md5 = m.md5;
  if (ctx->sha1 != nullptr) *ctx->sha1 = m.sha1;
}

// Only a copy whose every step writes the block it read, from an input that
// can be read again, may have its last step taken back: gathered writes mix
// steps, and a stream has given its bytes away. The output's size must be
// its own, which a volume window's is not.
bool may_write_behind(const dd_ctx* ctx) {
  return ctx->mode == DD_MODE_COPY && ctx->out_dev != nullptr && ctx->in_dev != nullptr &&
         bd_dev_can(ctx->out_dev, BD_CAP_WRITES_BEHIND) && !(ctx->flags.load() & DD_FLAG_OBS_BUFFER) &&
         !ctx->out_window &&
         ctx->in_size_type != BLOCK_SIZE_UNLIMITED && ctx->in_size > 0;
}

}  // namespace

void dd_write_behind_begin(dd_ctx* ctx) {
  delete ctx->behind;
  ctx->behind = nullptr;
  if (!may_write_behind(ctx)) return;
  auto* b = new (std::nothrow) dd_behind;
  int32_t on = 1;
  if (b == nullptr || bd_ioctl(ctx->out_dev, BLOCK_SET_WRITE_BEHIND, &on, sizeof(on)) < 0) {
    delete b;
    return;
  }
  ctx->behind = b;
  LOG_DBG("writing behind on\n");
}

void dd_write_behind_mark(dd_ctx* ctx) {
  dd_behind* b = ctx->behind;
  if (b == nullptr) return;
  b->cur ^= 1;
  save(ctx, &b->marks[b->cur]);
}

void dd_write_behind_undo(dd_ctx* ctx) {
  dd_behind* b = ctx->behind;
  if (b == nullptr || ctx->out_dev == nullptr) return;
  const int64_t held = bd_size(ctx->out_dev);
  if (held < 0 || held >= ctx->out_offset) return;
  // The output ends where the lost block began: the step that read it and
  // everything after it are undone, so that the report and a retry start
  // from what the output holds.
  for (const dd_step_mark* m : {&b->marks[b->cur], &b->marks[b->cur ^ 1]}) {
    if (m->valid && m->out_offset == held) {
      LOG_DBG("the output holds %lld bytes: counts taken back from %lld\n", static_cast<long long>(held),
              static_cast<long long>(ctx->out_offset));
      restore(ctx, *m);
      return;
    }
  }
}

int dd_write_behind_end(dd_ctx* ctx, int ret) {
  dd_behind* b = ctx->behind;
  if (b == nullptr) return ret;
  int32_t off = 0;
  int r = ctx->out_dev != nullptr ? bd_ioctl(ctx->out_dev, BLOCK_SET_WRITE_BEHIND, &off, sizeof(off)) : 0;
  if (r < 0) {
    DD_ERR_LINE("error: writing [%s] before offset %lli: %s\n", ctx->out_show,
                static_cast<long long>(ctx->out_offset), bd_get_last_error(ctx->out_dev));
    dd_write_behind_undo(ctx);
    // A failure found here outranks an end asked for; an earlier failure
    // stays the pass's result.
    if (ret == 0 || ret == DD_ERR_STOP) ret = dd_write_errno(ctx, ctx->out_dev);
  }
  delete b;
  ctx->behind = nullptr;
  return ret;
}

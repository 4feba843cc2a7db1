// The write step of the block loop: padding and regrouping from ibs to obs,
// the write itself, its checks, and the counters and digests it feeds.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libblock/bd.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_console.h"

namespace {

// A failed write of gathered bytes leaves them in an unknown state (an
// enciphered output enciphers them in place): the next pass reads them
// again from the input instead of writing the buffer twice.
int gathered_write_failed(dd_ctx* ctx, int r) {
  ctx->in_offset = ctx->pending_in_offset;
  ctx->rec_in_full = ctx->pending_rec_in[0];
  ctx->rec_in_part = ctx->pending_rec_in[1];
  ctx->in_bytes = ctx->pending_in_bytes;
  ctx->out_fill = 0;
  return r;
}

// The next write begins at input byte `at` of the block read at in_offset;
// the records counted by then are remembered with it.
void set_pending(dd_ctx* ctx, uint32_t at, uint32_t read, bool block_done) {
  ctx->pending_in_offset = ctx->in_offset + at;
  ctx->pending_in_bytes = ctx->in_bytes + at;
  ctx->pending_rec_in[0] = ctx->rec_in_full;
  ctx->pending_rec_in[1] = ctx->rec_in_part;
  if (block_done) ctx->pending_rec_in[read == static_cast<uint32_t>(ctx->ibs) ? 0 : 1]++;
}

// A write that a fixed-size output took up to its end and no further can
// never be completed: a reopen meets the same end. The run ends at once,
// as after a local write error, instead of trying again for the retries'
// whole window. Any other short write may be a cut transfer.
int short_write(dd_ctx* ctx, ssize_t r, uint32_t len) {
  const int64_t end = ctx->out_size_type == BLOCK_SIZE_FIXED ? bd_size(ctx->out_dev) : -1;
  const int64_t at = ctx->out_offset;
  if (end >= 0 && at + len > end && at + r >= end) {
    DD_ERR_LINE("error: writing [%s] at offset %lli: %d of %u bytes were written: the output ends at byte %lli\n",
                ctx->out_show, static_cast<long long>(at), static_cast<int>(r), len, static_cast<long long>(end));
    ctx->fail_final = 1;
    return DD_ERR_FAIL;
  }
  DD_ERR_LINE("error: writing [%s] at offset %lli: %d of %u bytes were written\n", ctx->out_show,
              static_cast<long long>(at), static_cast<int>(r), len);
  return DD_ERR_WRITE;
}

}  // namespace

int dd_write_block(dd_ctx* ctx, uint8_t* buf, uint32_t len, uint32_t zlen) {
  int64_t n = len;
  if (ctx->mode == DD_MODE_COPY) {
    ssize_t r = bd_pwritez(ctx->out_dev, buf, len, zlen, ctx->out_offset);
    // A write that gave up waiting for a stream is the stop, not a fault.
    if (r < 0 && dd_stop_requested(ctx)) return DD_ERR_STOP;
    if (r < 0) {
      DD_ERR_LINE("error: writing [%s] at offset %lli: %s\n", ctx->out_show,
                  static_cast<long long>(ctx->out_offset), bd_get_last_error(ctx->out_dev));
      return dd_write_errno(ctx, ctx->out_dev);
    }
    if (r != static_cast<ssize_t>(len)) return short_write(ctx, r, len);
  } else if (ctx->mode == DD_MODE_CLEAR) {
    n = bd_pwritex(ctx->out_dev, ctx->clear->fill, static_cast<int32_t>(len), ctx->out_offset);
    // A server's fill that the stop cut short is no fault of the device.
    if (n < 0 && dd_stop_requested(ctx)) return DD_ERR_STOP;
    if (n < 0) {
      DD_ERR_LINE("error: clearing [%s] at offset %lli: %s\n", ctx->out_show,
                  static_cast<long long>(ctx->out_offset), bd_get_last_error(ctx->out_dev));
      return dd_write_errno(ctx, ctx->out_dev);
    }
  }
  if ((ctx->flags.load() & DD_CONV_FSYNC) && ctx->out_dev != nullptr && bd_sync(ctx->out_dev) < 0) {
    DD_ERR_LINE("error: conv=fsync: the output [%s] could not be synced: %s\n", ctx->out_show,
                bd_get_last_error(ctx->out_dev));
    return dd_write_errno(ctx, ctx->out_dev);
  }
  if (ctx->mode == DD_MODE_COPY) {
    if (ctx->md5 != nullptr) pl_md5_update(ctx->md5, buf, n);
    if (ctx->sha1 != nullptr) pl_sha1_update(ctx->sha1, buf, n);
  }
  ctx->out_offset += n;
  ctx->bytes += n;
  dd_count_records(ctx, false, n);
  // A fill that a stop cut short has counted what it filled: the run ends
  // there, though the step's blocks may have been the last.
  if (ctx->mode == DD_MODE_CLEAR && n < len && dd_stop_requested(ctx)) return DD_ERR_STOP;
  return 0;
}

void dd_count_records(dd_ctx* ctx, bool in, int64_t n) {
  auto& full = in ? ctx->rec_in_full : ctx->rec_out_full;
  auto& part = in ? ctx->rec_in_part : ctx->rec_out_part;
  const int64_t step = in ? ctx->ibs : ctx->obs;
  const int64_t rec = in ? ctx->rec_ibs : ctx->rec_obs;
  if (rec <= 0 || rec == step) {
    if (n == step)
      full++;
    else if (n != 0)
      part++;
    return;
  }
  const int64_t total = in ? ctx->in_bytes.load() : ctx->bytes.load();
  full = total / rec;
  part = total % rec != 0 ? 1 : 0;
}

int dd_copy_block(dd_ctx* ctx, uint32_t len, uint32_t zlen) {
  const uint32_t read = len;
  if ((ctx->flags.load() & DD_CONV_SYNC) && zlen == 0 && len < static_cast<uint32_t>(ctx->ibs)) {
    // The read step pads a block it enciphers or swaps.
    if (!dd_read_pads(ctx)) memset(ctx->rbuf + len, 0, static_cast<uint32_t>(ctx->ibs) - len);
    len = static_cast<uint32_t>(ctx->ibs);
  }
  if (!(ctx->flags.load() & DD_FLAG_OBS_BUFFER)) return dd_write_block(ctx, ctx->rbuf, len, zlen);
  const uint32_t obs = static_cast<uint32_t>(ctx->obs);
  for (uint32_t at = 0; at < len;) {
    const uint32_t n = std::min(len - at, obs - static_cast<uint32_t>(ctx->out_fill));
    memcpy(ctx->wbuf + ctx->out_fill, ctx->rbuf + at, n);
    ctx->out_fill += static_cast<int32_t>(n);
    at += n;
    if (ctx->out_fill < ctx->obs) break;
    int r = dd_write_block(ctx, ctx->wbuf, obs, 0);
    if (r < 0) return gathered_write_failed(ctx, r);
    ctx->out_fill = 0;
    // The next write starts with this byte of the block (padding maps to its end).
    set_pending(ctx, std::min(at, read), read, at >= read);
  }
  return 0;
}

int dd_flush_block(dd_ctx* ctx) {
  if (ctx->out_fill <= 0) return 0;
  int r = dd_write_block(ctx, ctx->wbuf, static_cast<uint32_t>(ctx->out_fill), 0);
  if (r < 0) return gathered_write_failed(ctx, r);
  ctx->out_fill = 0;
  set_pending(ctx, 0, 0, false);
  return 0;
}

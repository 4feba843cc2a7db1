// One diff or sync step: compare the step on both devices, then record,
// compare or copy the pieces that differ; sync's plain copy and its cut.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <cstdio>
#include <vector>

#include "libblock/bd.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_console.h"

namespace {

void progress_line(dd_ctx* ctx) {
  if ((ctx->flags.load() & DD_STATUS_NONE) == 0) dd_print_progress(ctx, ctx->count, -1, -1);
}

const char* show_of(const dd_ctx* ctx, const void* dev) {
  return dev == ctx->in_dev ? ctx->in_show : ctx->out_show;
}

// Every item of a side holds all its bytes (read or written).
bool side_complete(const file_chain_side* s, bool written) {
  for (int32_t i = 0; i < s->count; i++) {
    const file_chain_item* it = s->items[i];
    if ((written ? it->wlen : it->rlen) != it->len) return false;
  }
  return true;
}

// Block records of a step compared whole: each piece of the items.
int compare_items_bs(dd_ctx* ctx) {
  dd_diff_rec* d = ctx->diff;
  const file_chain_side* a = d->chain.side1;
  const file_chain_side* b = d->chain.side2;
  const uint32_t mbs = static_cast<uint32_t>(d->hash_bs);
  for (int32_t i = 0; i < a->count; i++) {
    const file_chain_item* x = a->items[i];
    const file_chain_item* y = nullptr;
    for (int32_t j = 0; j < b->count && y == nullptr; j++)
      if (b->items[j]->off == x->off) y = b->items[j];
    if (y == nullptr) return DD_ERR_FAIL;
    for (uint32_t p = 0; p < x->len; p += mbs) {
      const uint32_t n = std::min(mbs, x->len - p);
      if (mem_diff_cmp(d->recorder, ctx->in_offset + x->off + p, x->data + p, n, y->data + p, n) ==
          MDIFF_NO_MEMORY)
        return DD_ERR_FAIL;
    }
  }
  return 0;
}

// A diff: reads the listed pieces from both devices and compares them.
int diff_chain(dd_ctx* ctx, bool bs_records) {
  dd_diff_rec* d = ctx->diff;
  int r = dd_diff_run_tasks(ctx, DD_DIFF_TASK_CHAIN, 0);
  if (r != 0) return r;
  if (!side_complete(d->chain.side1, false) || !side_complete(d->chain.side2, false)) {
    LOG_ERR("off=%lld: the pieces to compare could not be read whole\n",
            static_cast<long long>(ctx->in_offset));
    return DD_ERR_READ;
  }
  if (bs_records) return compare_items_bs(ctx);
  return file_chain_diff(&d->chain, d->recorder) == MDIFF_NO_MEMORY ? DD_ERR_FAIL : 0;
}

// A sync: reads the listed pieces from the input and writes them out.
int sync_chain(dd_ctx* ctx) {
  file_chain_ctx* c = &ctx->diff->chain;
  int64_t total = 0;
  int r = file_chain_pread(ctx->in_dev, c, ctx->in_offset, &total);
  if (r < 0) return r == -1 ? DD_ERR_READ : r;
  if (dd_stop_requested(ctx)) return DD_ERR_STOP;
  // Never write out what was not read.
  if (!side_complete(c->side1, false)) {
    LOG_ERR("off=%lld: the pieces to copy could not be read whole\n", static_cast<long long>(ctx->in_offset));
    return DD_ERR_READ;
  }
  r = file_chain_pwrite(ctx->out_dev, c, ctx->out_offset, &total);
  if (r < 0) return r == -1 ? DD_ERR_WRITE : r;
  if (dd_stop_requested(ctx)) return DD_ERR_STOP;
  if (!side_complete(c->side1, true)) {
    LOG_ERR("off=%lld: short write of the pieces\n", static_cast<long long>(ctx->out_offset));
    return DD_ERR_WRITE;
  }
  return 0;
}

// The runs of differing pieces: recorded as blocks (their digests tell),
// compared, or copied.
int differing_runs(dd_ctx* ctx, const std::vector<uint8_t>& differ, int32_t len, bool blocks_only) {
  dd_diff_rec* d = ctx->diff;
  const int64_t mbs = d->hash_bs;
  const size_t n = differ.size();
  for (size_t i = 0; i < n;) {
    if (differ[i] == 0) {
      i++;
      continue;
    }
    if (dd_stop_requested(ctx)) return DD_ERR_STOP;
    size_t end = i;
    while (end < n && differ[end] != 0) end++;
    const int64_t off = static_cast<int64_t>(i) * mbs;
    const int64_t run = std::min<int64_t>(static_cast<int64_t>(end) * mbs, len) - off;
    int r = 0;
    if (blocks_only) {
      for (int64_t p = 0; p < run && r == 0; p += mbs)
        if (mem_diff_add_bs(d->recorder, ctx->in_offset + off + p, std::min(mbs, run - p)) == MDIFF_NO_MEMORY)
          r = DD_ERR_FAIL;
    } else if (ctx->mode == DD_MODE_DIFF_HASH) {
      r = dd_diff_compare(ctx, ctx->in_offset + off, ctx->out_offset + off, run);
    } else {
      r = dd_sync_copy(ctx, ctx->in_offset + off, ctx->out_offset + off, run);
    }
    if (r != 0) return r;
    i = end;
  }
  return 0;
}

}  // namespace

int dd_chain_progress(file_chain_ctx* chain, int side) {
  auto* ctx = static_cast<dd_ctx*>(chain->user);
  dd_diff_rec* d = ctx->diff;
  d->task[side == 0 ? DD_DIFF_SIDE_IN : DD_DIFF_SIDE_OUT].progress++;
  if (chain->two_sided) {
    dd_diff_task_tell(d);
  } else {
    // Sync: the walk runs on the worker itself.
    ctx->sync_bytes += chain->side1->wr_since;
    chain->side1->wr_since = 0;
    progress_line(ctx);
  }
  if (dd_stop_requested(ctx)) {
    if (!chain->two_sided) chain->last_error = DD_ERR_STOP;
    return 1;
  }
  return 0;
}

int dd_chain_error(file_chain_ctx* chain, int side) {
  auto* ctx = static_cast<dd_ctx*>(chain->user);
  const file_chain_side* s = side == 0 ? chain->side1 : chain->side2;
  auto* dev = static_cast<bd_dev*>(s->dev);
  int e = DD_ERR_STOP;
  // A request that the stop cut short is the stop, which the report tells.
  if (!dd_stop_requested(ctx)) {
    DD_ERR_LINE("%s [%s] offset=%lli errno=%d error: %s\n", s->err_op, show_of(ctx, dev),
                static_cast<long long>(s->err_off), bd_get_last_errno(dev), bd_get_last_error(dev));
    e = s->err_dir == 1 ? dd_cmp_read_errno(ctx, dev, false) : dd_write_errno(ctx, dev);
    if (e >= 0) e = s->err_dir == 1 ? DD_ERR_READ : DD_ERR_WRITE;
  }
  // The two sides of a diff are read at once: each keeps its own result.
  if (chain->two_sided)
    ctx->diff->task[side == 0 ? DD_DIFF_SIDE_IN : DD_DIFF_SIDE_OUT].err = e;
  else
    chain->last_error = e;
  return 0;
}

int dd_diff_or_sync(dd_ctx* ctx, int32_t len) {
  dd_diff_rec* d = ctx->diff;
  const int64_t mbs = d->hash_bs;
  const size_t n = static_cast<size_t>((len + mbs - 1) / mbs);
  const dd_diff_task& a = d->task[DD_DIFF_SIDE_IN];
  const dd_diff_task& b = d->task[DD_DIFF_SIDE_OUT];
  const bool unmatched = a.unmatched || b.unmatched || a.pieces.size() != n || b.pieces.size() != n;
  std::vector<uint8_t> differ;
  size_t count = 0;
  try {
    count = unmatched ? (differ.assign(n, 1), n) : dd_diff_mark_pieces(a.pieces, b.pieces, n, &differ);
  } catch (...) {
    return DD_ERR_FAIL;
  }
  if (count == 0) return 0;
  if (unmatched)
    LOG_WARN("off=%lld: the piece lists do not match, the step counts as wholly different\n",
             static_cast<long long>(ctx->in_offset));
  const bool diff = ctx->mode == DD_MODE_DIFF_HASH;
  const bool bs_records = diff && (d->diff_unit & MDIFF_BS_MODE) != 0;
  file_chain_ctx* c = &d->chain;
  if (!d->use_chain) return differing_runs(ctx, differ, len, bs_records && !unmatched);
  file_chain_reset(c);
  int ret = 0;
  for (size_t i = 0; i < n && ret == 0; i++) {
    if (dd_stop_requested(ctx)) ret = DD_ERR_STOP;
    if (ret != 0 || differ[i] == 0) continue;
    const int64_t off = static_cast<int64_t>(i) * mbs;
    const uint32_t plen = static_cast<uint32_t>(std::min<int64_t>(mbs, len - off));
    if (bs_records && !unmatched) {
      if (mem_diff_add_bs(d->recorder, ctx->in_offset + off, plen) == MDIFF_NO_MEMORY) ret = DD_ERR_FAIL;
    } else if (file_chain_add(c, static_cast<uint32_t>(off), plen) != 0) {
      ret = DD_ERR_FAIL;
    }
  }
  if (ret == 0 && file_chain_add(c, 0, 0) != 0) ret = DD_ERR_FAIL;
  if (ret == 0 && c->side1->count > 0) ret = diff ? diff_chain(ctx, bs_records) : sync_chain(ctx);
  file_chain_clear(c);
  return ret;
}

int diff_sync(dd_ctx* ctx) {
  dd_diff_rec* d = ctx->diff;
  const bool sync = ctx->mode == DD_MODE_SYNC;
  // The input ends at its limit (its size, or what count leaves of it); a
  // step compares only what both devices hold, sync copies the rest of the
  // input plainly.
  const int64_t in_end = ctx->in_limit >= 0 ? ctx->in_limit : ctx->in_size;
  const int64_t in_left = std::max<int64_t>(0, in_end - ctx->in_offset);
  const int64_t out_left = std::max<int64_t>(0, ctx->out_size - ctx->out_offset);
  const int64_t step = std::min<int64_t>(ctx->ibs, in_left);
  const int64_t cmp = std::min(step, out_left);
  const int64_t tail = sync ? step - cmp : 0;
  d->step_len = static_cast<int32_t>(cmp);
  LOG_VERB("off=%lld len=%d\n", static_cast<long long>(ctx->in_offset), d->step_len);
  if (cmp == 0 && tail == 0) return 1;
  if (cmp > 0) {
    const uint32_t len = static_cast<uint32_t>(cmp);
    int r = 0;
    if (ctx->mode == DD_MODE_DIFF_BIN) {
      r = dd_diff_compare(ctx, ctx->in_offset, ctx->out_offset, len);
      if (r != 0) return r;
    } else {
      r = dd_diff_run_tasks(ctx, DD_DIFF_TASK_HASH, len);
      if (r != 0) return r;
      r = dd_diff_or_sync(ctx, d->step_len);
      if (!sync) LOG_VERB("ret=%d\n", r);
      if (r < 0) return r;
      d->pieces_compared += (cmp + d->hash_bs - 1) / d->hash_bs;
    }
    d->bytes_compared += cmp;
    ctx->in_offset += cmp;
    ctx->out_offset += cmp;
    // Counted with the offsets: a tail that fails after this is retried from
    // here, and this part is not checked again.
    ctx->bytes += cmp;
  }
  if (tail > 0) {
    int r = dd_sync_copy(ctx, ctx->in_offset, ctx->out_offset, tail);
    if (r < 0) return r;
    ctx->in_offset += tail;
    ctx->out_offset += tail;
  }
  const int64_t total = cmp + tail;
  if (total == ctx->obs)
    ctx->rec_out_full++;
  else
    ctx->rec_out_part++;
  ctx->bytes += tail;
  progress_line(ctx);
  return 0;
}

int dd_sync_truncate(dd_ctx* ctx) {
  bd_dev* out = ctx->out_dev;
  if (out == nullptr) return DD_ERR_FAIL;
  const int64_t size = bd_size(out);
  if (size < 0) {
    DD_ERR_LINE("size [%s] error: %s\n", ctx->out_show, bd_get_last_error(out));
    return DD_ERR_WRITE;
  }
  if (size <= ctx->out_offset) return 0;
  bd_dev_info info{};
  if (bd_ioctl(out, GET_DEV_INFO, &info, sizeof(info)) == 0 && info.size_type == BLOCK_SIZE_FIXED) {
    // A disk cannot be cut: its bytes past the input's end stay as they were.
    os_color_write_line(
        stderr, 0,
        "warning: sync: the output [%s] has a fixed size and is not cut: its %lli bytes after offset "
        "%lli are left unchanged\n",
        ctx->out_show, static_cast<long long>(size - ctx->out_offset),
        static_cast<long long>(ctx->out_offset));
    return 0;
  }
  if (bd_truncate(out, ctx->out_offset) < 0) {
    DD_ERR_LINE("error: sync: the output [%s] cannot be cut to %lli bytes, the input's end: %s\n",
                ctx->out_show, static_cast<long long>(ctx->out_offset), bd_get_last_error(out));
    int e = dd_write_errno(ctx, out);
    return e < 0 ? e : DD_ERR_WRITE;
  }
  return 0;
}

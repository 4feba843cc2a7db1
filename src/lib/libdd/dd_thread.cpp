#define LOG_TAG "dd_a"
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_priv.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_hash.h"

namespace {

int64_t now_ms() { return static_cast<int64_t>(os_time_ms()); }

void print_ctx(dd_ctx* ctx) {
  LOG_DBG("ctx->ibs:%u ctx->obs:%u\n", static_cast<unsigned>(ctx->ibs), static_cast<unsigned>(ctx->obs));
  LOG_DBG("ctx->count: %lli\n", static_cast<long long>(ctx->count));
  if (ctx->mode == DD_MODE_CLEAR && ctx->clear != nullptr) {
    if (ctx->clear->fill == 256)
      LOG_DBG("clear_chr=[RANDOM]\n");
    else
      LOG_DBG("clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear->fill));
    LOG_DBG("bs_count=[%d]\n", ctx->clear->blocks);
  } else if (ctx->mode == DD_MODE_HASH && ctx->hash != nullptr) {
    LOG_DBG("hash_mode=[%s]\n", file_hash_flag_2_str(ctx->hash->param.algo));
    LOG_DBG("bs_count=[%d]\n", ctx->hash->bs_count);
    LOG_DBG("use_thread_pool=[%d]\n", ctx->hash->param.use_thread_pool);
  } else if (ctx->mode == DD_MODE_DIFF_HASH && ctx->diff != nullptr) {
    const uint32_t algo = ctx->diff->hash_algo;
    LOG_DBG("diff_mode=[%s]\n", algo != 0 ? file_hash_flag_2_str(algo) : "auto");
    LOG_DBG("max_diff=[%d]\n", ctx->diff->diff_max_count);
    LOG_DBG("bs_count=[%d]\n", ctx->diff->bs_count);
    LOG_DBG("use_thread_pool=[%d]\n", ctx->diff->use_thread_pool);
  } else if (ctx->mode == DD_MODE_DIFF_BIN && ctx->diff != nullptr) {
    LOG_DBG("diff_mode=[bin]\n");
    LOG_DBG("max_diff=[%d]\n", ctx->diff->diff_max_count);
  } else if (ctx->mode == DD_MODE_BCOUNT && ctx->bcount != nullptr) {
    LOG_DBG("bcount_mode=[byte]\n");
    LOG_DBG("bs_count=[%d]\n", ctx->bcount->bs_count);
    LOG_DBG("use_thread_pool=[%d]\n", ctx->bcount->param.use_thread_pool);
  }
  LOG_VERB("start...\n");
}

// An output that stores what it took later (an image's grains) holds less
// than was written to it when storing failed: after a failed write or
// finish the report counts only what it holds. A stream holds nothing to
// ask about.
void count_held(dd_ctx* ctx) {
  if (ctx->out_dev == nullptr || ctx->out_size_type == BLOCK_SIZE_UNLIMITED) return;
  const int64_t held = bd_size(ctx->out_dev);
  if (held < 0 || held >= ctx->out_offset) return;
  const int64_t start = ctx->out_offset - ctx->bytes;
  ctx->bytes = std::max<int64_t>(0, held - start);
  // Records out, as GNU dd counts them after a full disk: the blocks held.
  ctx->rec_out_full = ctx->bytes / ctx->rec_obs;
  ctx->rec_out_part = ctx->bytes % ctx->rec_obs != 0 ? 1 : 0;
  LOG_DBG("the output holds %lld bytes: %lld counted\n", static_cast<long long>(held),
          static_cast<long long>(ctx->bytes.load()));
}

// A step done after failed tries ends them: a later failure has a new
// window or count of tries.
void went_on(dd_ctx* ctx) {
  if (ctx->fail_count == 0) return;
  ctx->fail_count = 0;
  dd_retry_told_end(dd_tries_end::went_on);
}

// One step of the block loop: 0 to go on, 1 at the end of the input, or a
// negative run result.
int block_step(dd_ctx* ctx) {
  int64_t len = ctx->ibs;
  if (ctx->mode >= DD_MODE_DIFF_HASH && ctx->mode <= DD_MODE_SYNC) {
    int r = diff_sync(ctx);
    if (r != 0) return r;
    ctx->rec_in_part++;
    went_on(ctx);
    return ctx->cool_work_ms != 0 ? dd_cool_down(ctx) : 0;
  }
  uint32_t zlen = 0;
  dd_write_behind_mark(ctx);
  if (ctx->has_input) {
    int r = dd_read_block(ctx, &zlen);
    if (r <= 0) return r == 0 ? 1 : r;
    len = r;
  } else if (ctx->out_size_type != BLOCK_SIZE_UNLIMITED && ctx->out_size - ctx->out_offset < len) {
    len = ctx->out_size - ctx->out_offset;
    if (len <= 0) return 1;
  }
  int r = ctx->mode == DD_MODE_COPY ? dd_copy_block(ctx, static_cast<uint32_t>(len), zlen)
                                    : dd_write_block(ctx, ctx->rbuf, static_cast<uint32_t>(len), zlen);
  if (r < 0) {
    dd_write_behind_undo(ctx);
    count_held(ctx);
    return r;
  }
  ctx->in_offset += len;
  if (ctx->has_input) ctx->in_bytes += len;
  dd_count_records(ctx, true, len);
  // Only a step past the point of the last failure resets the count: a
  // rewound pass that gathers the same bytes again and fails on the same
  // write would otherwise be retried without end.
  if (ctx->bytes > ctx->fail_bytes) went_on(ctx);
  if ((ctx->flags.load() & DD_STATUS_NONE) == 0) dd_print_progress(ctx, ctx->count, -1, -1);
  return ctx->cool_work_ms != 0 ? dd_cool_down(ctx) : 0;
}

int block_loop(dd_ctx* ctx) {
  while (true) {
    // Inputs of known size end by offset (see dd_init); streams by records,
    // or where the device they fill is full.
    if (ctx->count != -1 && (ctx->in_limit < 0 || ctx->in_limit_full) &&
        ctx->rec_in_full + ctx->rec_in_part == ctx->count)
      return 0;
    if (dd_stop_requested(ctx)) return DD_ERR_STOP;
    int r = block_step(ctx);
    if (r == 1) return 0;
    if (r < 0) return r;
  }
}

// The output's finishing call (an image's offset table, a file's length).
// An output without one has nothing to finish. 0, or -1 when the output
// could not be finished (shown).
int finish_output(dd_ctx* ctx) {
  dd_end_progress_line(ctx);
  const int rc = bd_ioctl(ctx->out_dev, BLOCK_FINISH, nullptr, 0);
  // The note names files by their own names: shown as every line is.
  if (rc > 0)
    os_color_write_line(stderr, 0, "warning: finishing [%s]: %s\n", ctx->out_show,
                        bd_get_last_error(ctx->out_dev));
  if (rc >= 0) return 0;
  if (bd_get_last_errno(ctx->out_dev) == VERR_NOT_SUPPORTED) return 0;
  DD_ERR_LINE("error: finishing [%s]: %s\n", ctx->out_show, bd_get_last_error(ctx->out_dev));
  count_held(ctx);
  return -1;
}

// An image of whole sectors completes the last one with zeros: what it
// holds (and a digest it stores) is then not the data alone, which the
// user must learn.
void padding_line(dd_ctx* ctx) {
  const int64_t sector = ctx->out_sector_size;
  if ((ctx->flags.load() & DD_STATUS_NONE) || sector <= 0 || !bd_dev_can(ctx->out_dev, BD_CAP_WHOLE_SECTORS))
    return;
  const int64_t pad = (sector - ctx->out_offset % sector) % sector;
  if (pad == 0) return;
  dd_end_progress_line(ctx);
  fprintf(
      stderr, "padding: %lld zero bytes complete the last %d-byte sector of [%s]%s\n",
      static_cast<long long>(pad), static_cast<int>(sector), ctx->out_show,
      bd_dev_can(ctx->out_dev, BD_CAP_STORES_DIGESTS) ? "; the digests stored in the image cover them" : "");
}

// After a loop that ended without a failed step. The gathered tail is
// written before the output is told it is complete, except at a stop into
// a packed image: there it would be a short last block, which closes the
// image for growth, and the stopped image could not be resumed. Its bytes
// are not counted as written; the resume reads them from the source again.
int finish(dd_ctx* ctx, int ret) {
  // The end of the input may be the stop's own doing (Ctrl-C ends the
  // writer of a pipe too), and the signal may still be on its way to the
  // run: one that reached the process by now is the stop it is. Later, a
  // stop meets a finish under way, which ends the output whole, old or new.
  if (ret == 0 && dd_stop_received(ctx)) ret = DD_ERR_STOP;
  const bool hold_tail = ret == DD_ERR_STOP && ctx->out_dev != nullptr && bd_is_packed_image(ctx->out_dev);
  int w = hold_tail ? 0 : dd_flush_block(ctx);
  if (w < 0) {
    count_held(ctx);
    return w;
  }
  if (ctx->mode == DD_MODE_COPY && ret == 0 && (ctx->need_bytes < 0 || ctx->need_bytes == ctx->in_bytes)) {
    if (finish_output(ctx) != 0) return dd_write_errno(ctx, ctx->out_dev);
    padding_line(ctx);
    // Finishing changes the output after the last write's sync (its length,
    // an image's offset table): conv=fsync makes that durable too.
    if ((ctx->flags.load() & DD_CONV_FSYNC) && bd_sync(ctx->out_dev) < 0) {
      os_color_write_line(stderr, 8, "error: conv=fsync: the output [%s] could not be synced: %s\n",
                          ctx->out_show, bd_get_last_error(ctx->out_dev));
      return dd_write_errno(ctx, ctx->out_dev);
    }
  }
  // Digests that cannot be fetched must not be printed as if they were. A
  // stopped run prints none: the stop may have cut a server's connection.
  if (ctx->mode == DD_MODE_HASH && ret == 0 && dd_hash_fetch(ctx) != 0)
    return dd_setup_failed(ctx, "bd_hash_get", ctx->in_show, ctx->in_dev);
  if (ctx->mode == DD_MODE_SYNC && ret == 0) {
    int t = dd_sync_truncate(ctx);
    if (t < 0) return t;
  }
  return ret;
}

// The output's close stores what the copy left pending (a length in an
// image header, the zeros at the end of a file): a pass whose output failed
// to close has not stored everything it wrote.
int close_devices(dd_ctx* ctx, int ret) {
  dd_close_dev(&ctx->in_dev, ctx->in_show);
  // A pass that stopped or failed leaves its output incomplete: an image
  // that its close would lay out whole is dropped instead.
  dd_end_progress_line(ctx);
  if (ret != 0) dd_abandon_output(ctx);
  LOG_DBG("Closing file for writing, please wait...\n");
  if (dd_close_dev(&ctx->out_dev, ctx->out_show) != 0 && ret == 0) return DD_ERR_FAIL;
  return ret;
}

// true when the run may reopen and resume after this pass.
bool may_retry(dd_ctx* ctx, int ret) {
  if (dd_stop_requested(ctx)) return false;
  if (ctx->bytes == 0 || ret == 0 || ret == DD_ERR_FAIL) {
    LOG_DBG("dd_work_imp ret=%d break\n", ret);
    return false;
  }
  if (ctx->flags.load() & DD_CONV_NOERROR) return false;
  // The same request meets the same error after a reopen.
  if (ctx->fail_final.load()) {
    LOG_DBG("no reopen mends the error, ret=%d\n", ret);
    return false;
  }
  // Reopening such an output would remove what this run wrote.
  if (ctx->out_no_reopen) {
    LOG_DBG("output cannot be reopened, ret=%d\n", ret);
    return false;
  }
  if (ctx->bytes > ctx->fail_bytes) ctx->fail_bytes = ctx->bytes;
  if (ctx->retry_mode == 1) {
    if (ctx->fail_count == 0) ctx->retry_deadline_ms = now_ms() + ctx->retry_timeout_ms;
    ctx->fail_count++;
    return now_ms() <= ctx->retry_deadline_ms;
  }
  if (ctx->retry_mode == 2) return ctx->fail_count++ <= ctx->retry_count_limit;
  return false;
}

void retry_wait(dd_ctx* ctx) {
  for (int i = 0; i < ctx->retry_delay_seconds && !dd_stop_requested(ctx); i++) os_sleep(1);
}

int run_passes(dd_ctx* ctx) {
  while (true) {
    ctx->fail_final = 0;
    int ret = dd_init(ctx);
    if (ret == 0) {
      print_ctx(ctx);
      ctx->work_start_ms = now_ms();
      dd_read_ahead_begin(ctx);
      dd_write_behind_begin(ctx);
      ret = block_loop(ctx);
      ret = dd_write_behind_end(ctx, ret);
      dd_read_ahead_end(ctx);
      if (ret >= 0 || ret == DD_ERR_STOP) ret = finish(ctx, ret);
    }
    ret = close_devices(ctx, ret);
    if (!may_retry(ctx, ret)) {
      dd_retry_told_end(ret == 0                ? dd_tries_end::went_on
                        : ret == DD_ERR_STOP ? dd_tries_end::stopped
                                             : dd_tries_end::gave_up);
      return ret;
    }
    dd_retry_told_begin();
    retry_wait(ctx);
  }
}

// A zqsd server drops a connection that stays idle: during a rest a size
// query, which the driver sends to the server, tells it the connection is
// in use. false (said) when the query failed.
bool keep_alive(dd_ctx* ctx, int url_type, bd_dev* dev, const char* show) {
  if (url_type != URL_TYPE_ZQP || dev == nullptr || bd_size_ask(dev) >= 0) return true;
  // A query that a stop cut short is the stop, which the caller tells.
  if (dd_stop_requested(ctx)) return false;
  // The line goes under the countdown, not after it.
  dd_end_progress_line(ctx);
  DD_ERR_LINE("size [%s] errno=%d error: %s\n", show, bd_get_last_errno(dev), bd_get_last_error(dev));
  return false;
}

}  // namespace

void dd_end_progress_line(dd_ctx* ctx) {
  if (ctx->progress_printed.exchange(0)) fputc('\n', stderr);
}

int dd_cool_down(dd_ctx* ctx) {
  if (now_ms() - ctx->work_start_ms < ctx->cool_work_ms) return 0;
  int64_t remaining = ctx->cool_rest_ms / 1000;
  int64_t rest_start = now_ms();
  int64_t rested = 0;
  while (now_ms() - rest_start < ctx->cool_rest_ms) {
    if (dd_stop_requested(ctx)) return DD_ERR_STOP;
    os_sleep(1);
    dd_print_progress(ctx, -1, -1, static_cast<int>(remaining));
    remaining--;
    if (++rested % 30 == 0 && (!keep_alive(ctx, ctx->in_url_type, ctx->in_dev, ctx->in_show) ||
                               !keep_alive(ctx, ctx->out_url_type, ctx->out_dev, ctx->out_show)))
      return dd_stop_requested(ctx) ? DD_ERR_STOP : DD_ERR_READ;
  }
  ctx->work_start_ms = now_ms();
  return 0;
}

void* dd_work_thread(void* arg) {
  auto* ctx = static_cast<dd_ctx*>(arg);
  LOG_DBG("==>");
  if (ctx->disable_os_hibernate) os_hibernate_disable();
  ctx->running = 1;
  int ret = run_passes(ctx);
  dd_print_report(ctx, ret);
  if (ret == 0 && ctx->mode == DD_MODE_COPY && ctx->need_bytes >= 0 && ctx->in_bytes != ctx->need_bytes)
    ret = DD_ERR_FAIL;
  // Zeros written in place of unreadable data are no success.
  if (ret == 0 && ctx->zero_filled) ret = DD_ERR_READ;
  // So is the whole of an unfinished image: its source held more.
  const bool reads_out = ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN;
  if (ret == 0 && (ctx->in_unfinished || (reads_out && ctx->out_unfinished))) ret = DD_ERR_READ;
  if (ret == 0 && (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN))
    ret = dd_diff_verdict(ctx);
  dd_close_now(ctx);
  ctx->running = 0;
  if (ctx->disable_os_hibernate) os_hibernate_enable();
  LOG_DBG("ret=%d <==\n", ret);
  return reinterpret_cast<void*>(static_cast<intptr_t>(ret));
}

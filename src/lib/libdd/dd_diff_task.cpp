// The pool tasks of a diff or sync step and the worker's wait for them.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "libblock/bd.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/env/os_flag.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_console.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// A task reports progress after each part of this size, so that a slow
// device is told apart from a stuck one.
constexpr int64_t kTaskPart = 16 << 20;
// How long a task may go without progress before the step gives up on it.
constexpr int64_t kStallMs = 120000;
// How often the wait looks at the stall clock when no task says anything.
constexpr int kLookMs = 1000;

const char* show_of(const dd_diff_task* t) { return t->side == DD_DIFF_SIDE_IN ? t->ctx->in_show : t->ctx->out_show; }

// Hashes the task's range part by part and collects the ordered digests of
// its pieces.
void hash_task(void* arg) {
  auto* t = static_cast<dd_diff_task*>(arg);
  dd_ctx* ctx = t->ctx;
  const int64_t mbs = ctx->diff->hash_bs;
  const int64_t part = std::max<int64_t>(mbs, kTaskPart / mbs * mbs);
  try {
    int64_t off = t->off;
    int64_t left = t->len;
    while (left > 0 && t->err == 0) {
      const int64_t n = std::min(left, part);
      if (bd_hash_cal(t->dev, off, static_cast<uint32_t>(n), t->hash->state, sizeof(t->hash->state)) < 0) {
        // A job that the stop cut short is the stop, which the report tells.
        if (dd_stop_requested(ctx)) {
          t->err = DD_ERR_STOP;
          break;
        }
        DD_ERR_LINE("bd_hash_cal [%s] offset=%lld error: %s\n", show_of(t), static_cast<long long>(off),
                    bd_get_last_error(t->dev));
        // Digests of a range that could not be read are never compared.
        int e = dd_cmp_read_errno(ctx, t->dev, true);
        t->err = e < 0 ? e : DD_ERR_READ;
        break;
      }
      const size_t pieces = static_cast<size_t>((n + mbs - 1) / mbs);
      if (!t->unmatched) {
        if (bd_hash_bs_get(t->dev, t->list, t->list_size) < 0) {
          if (dd_stop_requested(ctx)) {
            t->err = DD_ERR_STOP;
            break;
          }
          DD_ERR_LINE("bd_hash_bs_get [%s] error: %s\n", show_of(t), bd_get_last_error(t->dev));
          t->unmatched = true;
        } else if (!dd_diff_split_plist(t->list, pieces, &t->pieces)) {
          // Fewer digests than pieces (a side that ended early): the pieces
          // are compared by their bytes, whose reads tell what is wrong.
          LOG_VERB("[%s] offset=%lld: %zu digests expected, the pieces are compared byte by byte\n",
                   show_of(t), static_cast<long long>(off), pieces);
          t->unmatched = true;
        }
      }
      t->progress++;
      dd_diff_task_tell(ctx->diff);
      off += n;
      left -= n;
      if (dd_stop_requested(ctx)) t->err = DD_ERR_STOP;
    }
  } catch (...) {
    t->err = DD_ERR_FAIL;
  }
  t->done = 1;
  dd_diff_task_tell(ctx->diff);
}

// Reads one side of the chain (a diff with byte records).
void chain_read_task(void* arg) {
  auto* t = static_cast<dd_diff_task*>(arg);
  file_chain_ctx* c = &t->ctx->diff->chain;
  int64_t total = 0;
  int r = t->side == DD_DIFF_SIDE_IN ? file_chain_pread(t->dev, c, t->off, &total) : file_chain_pread2(t->dev, c, t->off);
  if (r < 0 && t->err == 0) t->err = DD_ERR_READ;
  t->done = 1;
  dd_diff_task_tell(t->ctx->diff);
}

int64_t progress_sum(const dd_diff_rec* d) { return d->task[0].progress.load() + d->task[1].progress.load(); }

bool all_done(const dd_diff_rec* d) { return d->task[0].done.load() != 0 && d->task[1].done.load() != 0; }

}  // namespace

// Starts one task per device for [in_off, +len) and [out_off, +len) and
// waits for both. kind: a DD_DIFF_TASK_*.
int dd_diff_run_tasks(dd_ctx* ctx, int kind, uint32_t len) {
  dd_diff_rec* d = ctx->diff;
  thread_task_fn fns[] = {hash_task, chain_read_task};
  bd_dev* devs[2] = {ctx->in_dev, ctx->out_dev};
  int64_t offs[2] = {ctx->in_offset, ctx->out_offset};
  for (int i = 0; i < 2; i++) {
    dd_diff_task& t = d->task[i];
    t.dev = devs[i];
    t.off = offs[i];
    t.len = len;
    t.err = 0;
    t.done = 0;
    t.progress = 0;
    t.unmatched = false;
    t.pieces.clear();
  }
  int ret = 0;
  for (dd_diff_task& t : d->task) {
    if (ret == 0 && thead_ctx_create(ctx->pool, fns[kind], &t) != 0) ret = DD_ERR_FAIL;
    if (ret != 0) t.done = 1;  // never started
  }
  int w = diff_thread_pool_wait_check(ctx);
  return ret != 0 ? ret : w;
}

void dd_diff_task_tell(dd_diff_rec* d) {
  // Told under the lock: once the worker sees the last task done it may
  // end the run, and nothing here touches the record after the unlock.
  std::lock_guard<std::mutex> g(d->wait_lock);
  d->wake.notify_all();
}

int diff_thread_pool_wait_check(dd_ctx* ctx) {
  dd_diff_rec* d = ctx->diff;
  int64_t last = progress_sum(d);
  int64_t last_change = static_cast<int64_t>(os_time_ms());
  bool stalled = false;
  // The tasks use the devices: they must have ended before the step does,
  // also after a stop request (the devices' abort flags cut them short).
  std::unique_lock<std::mutex> g(d->wait_lock);
  while (!all_done(d)) {
    d->wake.wait_for(g, std::chrono::milliseconds(kLookMs),
                     [d, last] { return all_done(d) || progress_sum(d) != last; });
    const int64_t now = static_cast<int64_t>(os_time_ms());
    const int64_t p = progress_sum(d);
    if (p != last) {
      last = p;
      last_change = now;
    } else if (!stalled && now - last_change >= kStallMs) {
      LOG_ERR("thread_pool_wait_idle timeout\n");
      stalled = true;
      os_flag_set(&ctx->in_abort, 1);
      os_flag_set(&ctx->out_abort, 1);
    }
  }
  if (dd_stop_requested(ctx)) return DD_ERR_STOP;
  if (stalled) return DD_ERR_FAIL;
  for (const dd_diff_task& t : d->task)
    if (t.err != 0) return t.err;
  return 0;
}

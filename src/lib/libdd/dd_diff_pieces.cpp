// The bytes a diff or sync compares or copies go through a few reused
// pieces: the worker reads the input's side of a piece and hands it to one
// helper thread, which reads the output's side next to it and compares
// them (sync: writes the piece out). The two devices are read at once, a
// piece is compared while it is still in the caches, and one helper takes
// the pieces in order, as the recorder keeps its records.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "libblock/bd.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/env/os_flag.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_console.h"
#include "libpal/tframe/file_piece_range.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// Bytes per device of a piece: small enough that both sides stay in the
// core's own cache between the read and the comparison.
constexpr uint32_t kPiece = 0x40000;
// Pieces in the ring: the worker may read this many ahead of the helper;
// two of the larger pieces that block records of large hash pieces need.
constexpr uint32_t kSlots = 4;
constexpr uint32_t kLargeSlots = 2;
// A range of the ring is at most this long; longer spans take several.
constexpr int64_t kRangeMax = int64_t{1} << 30;
// Waiting for a piece to come back; past it the devices are cut short.
constexpr int32_t kTimeoutMs = 120000;

// One span read through the ring.
struct piece_job {
  dd_ctx* ctx;
  int64_t base;   // input offset of the range's first byte
  int64_t delta;  // output offset minus input offset
  // The first run result that ended the span (set by either thread);
  // whether the input (ending at end_at) or the output had fewer bytes than
  // asked for.
  std::atomic<int> err{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> out_ended{false};
  int64_t end_at = 0;
  int64_t out_end_at = 0;  // output offset where the output ended
  errp_rec errp{};
};

// Reads len bytes at offset, fewer only where the device ends: the bytes
// read or a run result (already shown).
int read_full(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, uint32_t len, int64_t offset) {
  uint32_t got = 0;
  while (got < len) {
    const int r = dd_pread_cmp(ctx, dev, buf + got, len - got, offset + got);
    if (r < 0) return r;
    if (r == 0) break;
    got += static_cast<uint32_t>(r);
  }
  return static_cast<int>(got);
}

void fail(piece_job* j, int err) {
  int none = 0;
  j->err.compare_exchange_strong(none, err);
}

bool over(const piece_job* j) { return j->err.load() != 0 || j->ended.load() || j->out_ended.load(); }

// The input's side, on the worker. A stop is seen between pieces; the
// first piece of a span is always read.
ssize_t read_input(void* owner, uint8_t* buf, uint32_t len, int64_t off) {
  auto* j = static_cast<piece_job*>(owner);
  dd_ctx* ctx = j->ctx;
  if (over(j)) return -1;
  if (off != j->base && dd_stop_requested(ctx)) {
    fail(j, DD_ERR_STOP);
    return -1;
  }
  const int r = read_full(ctx, ctx->in_dev, buf, len, off);
  if (r < 0) {
    fail(j, r);
    return -1;
  }
  if (static_cast<uint32_t>(r) < len) {
    j->end_at = off + r;
    j->ended = true;
  }
  return r > 0 ? r : -1;
}

// The output's side next to the input's, and the comparison, block by
// block (block records need each hash piece on its own).
void compare_piece(void* owner, const uint8_t* a, uint32_t len, int32_t idx) {
  auto* j = static_cast<piece_job*>(owner);
  dd_ctx* ctx = j->ctx;
  dd_diff_rec* d = ctx->diff;
  // The input's last piece, short, is still compared; nothing after a
  // short output.
  if (j->err.load() != 0 || j->out_ended.load()) return;
  const int64_t at = j->base + static_cast<int64_t>(idx) * d->piece;
  // The piece's second side is this task's to fill.
  uint8_t* b = const_cast<uint8_t*>(a) + d->piece;
  const int r = read_full(ctx, ctx->out_dev, b, len, at + j->delta);
  if (r < 0) {
    fail(j, r);
    return;
  }
  if (static_cast<uint32_t>(r) < len) {
    j->out_end_at = at + j->delta + r;
    j->out_ended = true;
    return;
  }
  for (uint32_t x = 0; x < len; x += d->unit) {
    const uint32_t n = std::min(d->unit, len - x);
    if (mem_diff_cmp(d->recorder, at + x, a + x, n, b + x, n) == MDIFF_NO_MEMORY) {
      fail(j, DD_ERR_FAIL);
      return;
    }
  }
}

void write_piece(void* owner, const uint8_t* buf, uint32_t len, int32_t idx) {
  auto* j = static_cast<piece_job*>(owner);
  dd_ctx* ctx = j->ctx;
  dd_diff_rec* d = ctx->diff;
  if (j->err.load() != 0) return;
  const int64_t at = j->base + static_cast<int64_t>(idx) * d->piece + j->delta;
  // The block layer enciphers in place for a device with a sector cipher;
  // the piece is read anew before it is used again.
  const ssize_t w = bd_pwrite(ctx->out_dev, const_cast<uint8_t*>(buf), len, at);
  if (w < 0 && dd_stop_requested(ctx)) {
    fail(j, DD_ERR_STOP);
    return;
  }
  if (w != static_cast<ssize_t>(len)) {
    if (w < 0)
      DD_ERR_LINE("error: writing [%s] at offset %lli: %s\n", ctx->out_show, static_cast<long long>(at),
                  bd_get_last_error(ctx->out_dev));
    else
      DD_ERR_LINE("error: writing [%s] at offset %lli: %d of %u bytes were written\n", ctx->out_show,
                  static_cast<long long>(at), static_cast<int>(w), len);
    const int e = w < 0 ? dd_write_errno(ctx, ctx->out_dev) : DD_ERR_WRITE;
    fail(j, e < 0 ? e : DD_ERR_WRITE);
    return;
  }
  ctx->sync_bytes += len;
  if ((ctx->flags.load() & DD_STATUS_NONE) == 0) dd_print_progress(ctx, ctx->count, -1, -1);
}

// Runs [in_off, +len) through the ring in spans the ring takes: 0 or a run
// result. A helper that does not hand its piece back in time is on a device
// that does not answer: the devices are cut short, and the pieces are
// waited for all the same, since the next span reuses them.
int run_ranges(dd_ctx* ctx, piece_job* j, int64_t in_off, int64_t len, file_piece_fn consume) {
  dd_diff_rec* d = ctx->diff;
  for (int64_t done = 0; done < len;) {
    const auto n = static_cast<uint32_t>(std::min(len - done, kRangeMax));
    j->base = in_off + done;
    const file_piece_range range{d->ring,  d->helper,  consume,    j,         &j->errp,
                                 d->piece, UINT32_MAX, kTimeoutMs, read_input, nullptr};
    int64_t got = 0;
    int r = file_piece_range_run(&range, j->base, n, &got);
    if (r != 0 && j->errp.verrno == VERR_TIMEOUT) {
      LOG_ERR("off=%lld: a piece was not handed back in time\n", static_cast<long long>(j->base));
      os_flag_set(&ctx->in_abort, 1);
      os_flag_set(&ctx->out_abort, 1);
      while (file_piece_range_run(&range, j->base, 0, &got) != 0) {
      }
      fail(j, DD_ERR_FAIL);
    }
    if (j->err.load() != 0) return j->err.load();
    if (j->ended.load() || j->out_ended.load()) return 0;
    if (r != 0) return DD_ERR_FAIL;
    done += n;
  }
  return 0;
}

}  // namespace

int dd_diff_ring_new(dd_diff_rec* d, bool block_records, const uint32_t* thread_attr) {
  // Block records compare each hash piece whole; bytes need no such bounds.
  d->piece = block_records ? file_piece_size(static_cast<uint32_t>(d->hash_bs), kPiece, true) : kPiece;
  d->unit = block_records ? static_cast<uint32_t>(d->hash_bs) : d->piece;
  d->ring = file_piece_ring_new_sides(d->piece, d->piece > kPiece ? kLargeSlots : kSlots, 2);
  thread_pool_param p{1, "dd_diff_side", thread_attr};
  d->helper = thread_pool_init(&p);
  return d->ring != nullptr && d->helper != nullptr ? 0 : -1;
}

void dd_diff_ring_free(dd_diff_rec* d) {
  if (d->helper != nullptr) thread_ctx_exit(d->helper);
  file_piece_ring_free(d->ring);
  d->helper = nullptr;
  d->ring = nullptr;
}

int dd_diff_compare(dd_ctx* ctx, int64_t in_off, int64_t out_off, int64_t len) {
  dd_diff_rec* d = ctx->diff;
  piece_job j{ctx, in_off, out_off - in_off};
  const int r = run_ranges(ctx, &j, in_off, len, compare_piece);
  if (r != 0 || !(j.ended || j.out_ended)) return r;
  if (ctx->mode == DD_MODE_DIFF_BIN) {
    if (j.ended)
      dd_diff_len_differs(d, DD_DIFF_SIDE_IN, j.end_at);
    else
      dd_diff_len_differs(d, DD_DIFF_SIDE_OUT, j.out_end_at);
    return 0;
  }
  LOG_ERR("off=%lld: the pieces to compare could not be read whole\n", static_cast<long long>(j.base));
  return DD_ERR_READ;
}

int dd_sync_copy(dd_ctx* ctx, int64_t in_off, int64_t out_off, int64_t len) {
  piece_job j{ctx, in_off, out_off - in_off};
  const int r = run_ranges(ctx, &j, in_off, len, write_piece);
  if (r != 0 || !j.ended) return r;
  DD_ERR_LINE("error: the input [%s] ended early: nothing could be read at offset %lli, before its end\n",
              ctx->in_show, static_cast<long long>(j.end_at));
  return DD_ERR_READ;
}

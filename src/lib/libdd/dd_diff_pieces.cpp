// The bytes a diff or sync compares or copies, read on the worker piece by
// piece into one reused buffer: both devices side by side for a comparison,
// the input alone for a copy. A piece is compared (or written) right after
// it was read, while it is still in the core's cache, and in order, as the
// recorder keeps its records.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <cstdio>

#include "libblock/bd.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_console.h"
#include "libpal/tframe/file_piece_range.h"

namespace {

// Bytes per device of a piece: small enough that the two sides stay in the
// core's own cache between the read and the comparison.
constexpr uint32_t kPiece = 0x40000;
// A range of the ring is at most this long; longer spans take several.
constexpr int64_t kRangeMax = int64_t{1} << 30;
constexpr int32_t kTimeoutMs = 120000;

// One span read through the ring.
struct piece_job {
  dd_ctx* ctx;
  int64_t base;    // input offset of the range's first byte
  int64_t delta;   // output offset minus input offset
  int err;         // the run result that ended the range; 0 none
  bool ended;      // a device had fewer bytes than asked for
  int64_t end_at;  // the input offset where it did
  errp_rec errp;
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

// A stop is seen between pieces; the first piece of a range is always read.
bool stop_before(piece_job* j, int64_t off) {
  if (off == j->base || !dd_stop_requested(j->ctx)) return false;
  j->err = DD_ERR_STOP;
  return true;
}

ssize_t read_sides(void* owner, uint8_t* buf, uint32_t len, int64_t off) {
  auto* j = static_cast<piece_job*>(owner);
  dd_ctx* ctx = j->ctx;
  if (j->err != 0 || stop_before(j, off)) return -1;
  const int a = read_full(ctx, ctx->in_dev, buf, len, off);
  const int b = a < 0 ? 0 : read_full(ctx, ctx->out_dev, buf + ctx->diff->piece, len, off + j->delta);
  if (a < 0 || b < 0) {
    j->err = a < 0 ? a : b;
    return -1;
  }
  if (static_cast<uint32_t>(a) != len || static_cast<uint32_t>(b) != len) {
    j->ended = true;
    return -1;
  }
  return len;
}

void compare_block(void* owner, const uint8_t* a, uint32_t len, int32_t idx) {
  auto* j = static_cast<piece_job*>(owner);
  dd_diff_rec* d = j->ctx->diff;
  if (j->err != 0) return;
  const int64_t at = j->base + static_cast<int64_t>(idx) * d->unit;
  if (mem_diff_cmp(d->recorder, at, a, len, a + d->piece, len) == MDIFF_NO_MEMORY) j->err = DD_ERR_FAIL;
}

ssize_t read_input(void* owner, uint8_t* buf, uint32_t len, int64_t off) {
  auto* j = static_cast<piece_job*>(owner);
  if (j->err != 0 || stop_before(j, off)) return -1;
  const int r = read_full(j->ctx, j->ctx->in_dev, buf, len, off);
  if (r < 0) {
    j->err = r;
    return -1;
  }
  // What was read is still written: the copy ends where the input did.
  if (static_cast<uint32_t>(r) < len) {
    j->ended = true;
    j->end_at = off + r;
  }
  return r > 0 ? r : -1;
}

void write_piece(void* owner, const uint8_t* buf, uint32_t len, int32_t idx) {
  auto* j = static_cast<piece_job*>(owner);
  dd_ctx* ctx = j->ctx;
  dd_diff_rec* d = ctx->diff;
  if (j->err != 0) return;
  const int64_t at = j->base + static_cast<int64_t>(idx) * d->piece + j->delta;
  // The block layer enciphers in place for a device with a sector cipher;
  // the piece is read anew before it is used again.
  const ssize_t w = bd_pwrite(ctx->out_dev, const_cast<uint8_t*>(buf), len, at);
  if (w != static_cast<ssize_t>(len)) {
    DD_ERR_LINE("pwrite [%s] offset=%lli bs=%d errno=%d error: %s\n", ctx->out_show,
                static_cast<long long>(at), static_cast<int>(len), bd_get_last_errno(ctx->out_dev),
                bd_get_last_error(ctx->out_dev));
    const int e = w < 0 ? dd_write_errno(ctx, ctx->out_dev) : DD_ERR_WRITE;
    j->err = e < 0 ? e : DD_ERR_WRITE;
    return;
  }
  d->sync_bytes += len;
  if ((ctx->flags.load() & DD_STATUS_NONE) == 0) dd_print_progress(ctx, ctx->count, -1, -1);
}

// Runs [in_off, +len) through the ring in ranges the ring takes. The
// range's own failure (no free piece in time) is a plain failure.
int run_ranges(dd_ctx* ctx, piece_job* j, int64_t in_off, int64_t len, uint32_t unit, file_piece_fn consume,
               file_range_read_fn read) {
  dd_diff_rec* d = ctx->diff;
  for (int64_t done = 0; done < len;) {
    const auto n = static_cast<uint32_t>(std::min(len - done, kRangeMax));
    j->base = in_off + done;
    const file_piece_range range{d->ring, nullptr, consume, j, &j->errp, unit, UINT32_MAX, kTimeoutMs, read};
    int64_t got = 0;
    const int r = file_piece_range_run(&range, j->base, n, &got);
    if (j->err != 0) return j->err;
    if (j->ended) return 0;
    if (r != 0) return DD_ERR_FAIL;
    done += n;
  }
  return 0;
}

}  // namespace

int dd_diff_ring_new(dd_diff_rec* d, bool block_records) {
  // Block records compare each hash piece whole; bytes need no such bounds.
  d->piece = block_records ? file_piece_size(static_cast<uint32_t>(d->hash_bs), kPiece, true) : kPiece;
  d->unit = block_records ? static_cast<uint32_t>(d->hash_bs) : d->piece;
  d->ring = file_piece_ring_new_sides(d->piece, 1, 2);
  return d->ring != nullptr ? 0 : -1;
}

int dd_diff_compare(dd_ctx* ctx, int64_t in_off, int64_t out_off, int64_t len) {
  dd_diff_rec* d = ctx->diff;
  piece_job j{ctx, in_off, out_off - in_off, 0, false, 0, {}};
  const int r = run_ranges(ctx, &j, in_off, len, d->unit, compare_block, read_sides);
  if (r != 0 || !j.ended) return r;
  if (ctx->mode == DD_MODE_DIFF_BIN) {
    mem_diff_set_status(d->recorder, MDIFF_LEN_DIFF);
    return 0;
  }
  LOG_ERR("off=%lld: the pieces to compare could not be read whole\n", static_cast<long long>(j.base));
  return DD_ERR_READ;
}

int dd_sync_copy(dd_ctx* ctx, int64_t in_off, int64_t out_off, int64_t len) {
  piece_job j{ctx, in_off, out_off - in_off, 0, false, 0, {}};
  const int r = run_ranges(ctx, &j, in_off, len, ctx->diff->piece, write_piece, read_input);
  if (r != 0 || !j.ended) return r;
  DD_ERR_LINE("pread [%s] offset=%lli bs=%d errno=%d error: %s\n", ctx->in_show,
              static_cast<long long>(j.end_at), static_cast<int>(ctx->diff->piece),
              bd_get_last_errno(ctx->in_dev), "the input ended early");
  return DD_ERR_READ;
}

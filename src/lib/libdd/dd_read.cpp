// The read step of the block loop, the refilling of unreadable sectors and
// the classes that decide what a device error does to a run.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libblock/bd.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_url.h"

namespace {

constexpr int kPatternUnit = 32;

bool plain_path(const dd_ctx* ctx, bd_dev* dev) {
  return (dev == ctx->in_dev ? ctx->in_url_type : ctx->out_url_type) == URL_TYPE_FILE;
}

bool is_media_error(int e) { return e == VERR_DEV_IO_ERROR || e == VERR_DEV_CRC_ERROR; }

// Errors a reopen cannot mend: the device cannot serve such a read at all,
// or its data changed under the run (going on would mix two versions).
bool never_mended(int e) { return e == VERR_NOT_SUPPORTED || e == VERR_DISK_CHANGED; }

// Errors a reopen meets again, though the run may have been right to go
// on so far: the request is one the device refuses (a word, an alignment),
// or the data a local file holds ends or is damaged there. A remote
// device's data may come whole on another try, after a cut transfer.
bool no_cure(const dd_ctx* ctx, bd_dev* dev, int e) {
  if (e == VERR_INVALID_PARAMETER || e == VERR_INVALID_MAGIC || e == VERR_VERSION_MISMATCH ||
      e == VERR_NOT_IMPLEMENTED || e == VERR_NOT_SUPPORTED)
    return true;
  return plain_path(ctx, dev) && (e == VERR_EOF || e == VERR_BAD_FILE_HEAD || e == VERR_BAD_FILE_DATA);
}

// The error that ends the pass: a retry is pointless when no reopen mends it.
void note_error(dd_ctx* ctx, bd_dev* dev) {
  if (no_cure(ctx, dev, bd_get_last_errno(dev))) ctx->fail_final = 1;
}

// Fills a piece with the 32-byte pattern unit, the last part with its prefix.
void fill_pattern(uint8_t* p, size_t len, const char* pattern) {
  uint8_t unit[kPatternUnit] = {};
  memcpy(unit, pattern, strnlen(pattern, kPatternUnit));
  for (size_t at = 0; at < len; at += kPatternUnit) memcpy(p + at, unit, std::min<size_t>(kPatternUnit, len - at));
}

// conv=bad_read: the block is read again piece by piece; the pieces the
// device reports unreadable get the pattern, the others their data.
int reread_pieces(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, uint32_t len, int64_t offset) {
  const uint32_t piece = ctx->bad_piece_size > 0 ? static_cast<uint32_t>(ctx->bad_piece_size) : len;
  for (uint32_t at = 0; at < len; at += piece) {
    const uint32_t n = std::min(piece, len - at);
    if (bd_pread(dev, buf + at, n, offset + at) < 0) {
      if (!is_media_error(bd_get_last_errno(dev))) return plain_path(ctx, dev) ? DD_ERR_FAIL : DD_ERR_READ;
      fill_pattern(buf + at, n, ctx->bad_fill);
      if (dev == ctx->in_dev) ctx->bad_bytes += n;
    }
    if (dd_stop_requested(ctx)) return DD_ERR_STOP;
    if ((ctx->flags.load() & DD_STATUS_NONE) == 0) dd_print_progress(ctx, -1, offset + at + n, -1);
  }
  return 0;
}

// A stream copied onto a fixed-size device stops where the device is full;
// if the stream has more, the copy is short, and that is an error. A limit
// that the input's size or a count set ends the input whole.
int stream_fits(dd_ctx* ctx) {
  if (ctx->mode != DD_MODE_COPY || !ctx->in_limit_full) return 0;
  uint8_t probe = 0;
  if (bd_pread(ctx->in_dev, &probe, 1, ctx->in_offset) <= 0) return 0;
  DD_ERR_LINE(
      "error: the input does not fit the output [%s]: its %lli bytes are full and the input holds more\n",
      ctx->out_show, static_cast<long long>(ctx->out_size));
  return DD_ERR_FAIL;
}

}  // namespace

int dd_read_errno(dd_ctx* ctx, bd_dev* dev) {
  note_error(ctx, dev);
  int e = bd_get_last_errno(dev);
  if (e == VERR_DEV_NO_SUCH_DEVICE || e == VERR_FILE_NOT_FOUND || never_mended(e)) return DD_ERR_FAIL;
  if (is_media_error(e)) return 0;
  return DD_ERR_READ;
}

int dd_read_errno_noerror(dd_ctx* ctx, bd_dev* dev) {
  note_error(ctx, dev);
  if (plain_path(ctx, dev)) return DD_ERR_FAIL;
  int e = bd_get_last_errno(dev);
  if (e == VERR_DEV_NO_SUCH_DEVICE || e == VERR_FILE_NOT_FOUND || e == VERR_NOT_IMPLEMENTED) return DD_ERR_FAIL;
  return DD_ERR_READ;
}

int dd_write_errno(dd_ctx* ctx, bd_dev* dev) {
  note_error(ctx, dev);
  if (plain_path(ctx, dev)) return DD_ERR_FAIL;
  int e = bd_get_last_errno(dev);
  if (e == VERR_DEV_NO_SUCH_DEVICE || e == VERR_FILE_NOT_FOUND || e == VERR_NOT_IMPLEMENTED || e == VERR_NO_MEMORY || e == VERR_DISK_FULL) return DD_ERR_FAIL;
  return DD_ERR_WRITE;
}

int dd_cal_errno(dd_ctx* ctx, bd_dev* dev) {
  note_error(ctx, dev);
  int e = bd_get_last_errno(dev);
  if (e == VERR_DEV_NO_SUCH_DEVICE || e == VERR_FILE_NOT_FOUND || is_media_error(e) || never_mended(e))
    return DD_ERR_FAIL;
  if (e == VERR_EOF) return DD_ERR_END;
  return DD_ERR_READ;
}

int dd_cmp_read_errno(dd_ctx* ctx, bd_dev* dev, bool hashed) {
  if (hashed && !is_media_error(bd_get_last_errno(dev))) return dd_cal_errno(ctx, dev);
  if (ctx->flags.load() & DD_CONV_NOERROR) return dd_read_errno_noerror(ctx, dev);
  const int e = dd_read_errno(ctx, dev);
  return e < 0 ? e : DD_ERR_READ;
}

namespace {

// What the run makes of a read's result r (the read's own return): the
// bytes, 0 at the end, or a run result, unreadable blocks filled as the
// conv flags say.
int read_result(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, uint32_t len, int64_t offset, uint32_t* zlen,
                bool may_fill, ssize_t r) {
  const char* call = zlen != nullptr ? "bd_preadz" : "bd_pread";
  if (r == 0) {
    // An aborted read of a pipe or socket comes back empty: that is the
    // stop, not the end of the input.
    if (dd_stop_requested(ctx)) return DD_ERR_STOP;
    if (bd_get_last_errno(dev) != 0)
      LOG_WARN("%s rlen=%u ret=0 ioerr=%d error\n", call, len, bd_get_last_errno(dev));
    return 0;
  }
  if (r > static_cast<ssize_t>(len)) {
    LOG_ERR("%s req_len=%d ret=%d ret>reqlen\n", call, static_cast<int>(len), static_cast<int>(r));
    return DD_ERR_FAIL;
  }
  if (r > 0) return static_cast<int>(r);
  if (dd_stop_requested(ctx)) return DD_ERR_STOP;
  DD_ERR_LINE("read [%s] offset=%lli bs=%d errno=%d error: %s\n",
              dev == ctx->in_dev ? ctx->in_show : ctx->out_show, static_cast<long long>(offset),
              static_cast<int>(len), bd_get_last_errno(dev), bd_get_last_error(dev));
  if (!may_fill) return dd_cmp_read_errno(ctx, dev, false);
  if (ctx->flags.load() & DD_CONV_NOERROR) return dd_read_errno_noerror(ctx, dev);
  int cls = dd_read_errno(ctx, dev);
  if (cls != 0) return cls;
  if (ctx->flags.load() & DD_CONV_BAD_READ) {
    int rr = reread_pieces(ctx, dev, buf, len, offset);
    if (rr != 0) return rr;
  } else {
    // Zeros stand in for the whole block; the run says so and fails at its end.
    memset(buf, 0, len);
    if (dev == ctx->in_dev) {
      ctx->bad_bytes += len;
      ctx->zero_filled = 1;
    }
  }
  if (zlen != nullptr) *zlen = 0;
  return static_cast<int>(len);
}

int preadz(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, uint32_t len, int64_t offset, uint32_t* zlen,
           bool may_fill) {
  const ssize_t r = zlen != nullptr ? bd_preadz(dev, buf, len, zlen, offset) : bd_pread(dev, buf, len, offset);
  return read_result(ctx, dev, buf, len, offset, zlen, may_fill, r);
}

// The input block of len bytes at in_offset into rbuf, from the read made
// ahead when there is one (the same call, made earlier: its outcome is
// handled here as if the call were made now). Its first byte may have been
// read with the block before (conv=swab).
int read_input(dd_ctx* ctx, uint32_t len, uint32_t* zlen) {
  int64_t got = 0;
  if (dd_read_ahead_take(ctx, len, &got))
    return read_result(ctx, ctx->in_dev, ctx->rbuf, len, ctx->in_offset, zlen, true, static_cast<ssize_t>(got));
  const int held = dd_swab_held(ctx, ctx->in_offset);
  if (held < 0) return preadz(ctx, ctx->in_dev, ctx->rbuf, len, ctx->in_offset, zlen, true);
  ctx->rbuf[0] = static_cast<uint8_t>(held);
  if (len == 1) return 1;
  const int r = preadz(ctx, ctx->in_dev, ctx->rbuf + 1, len - 1, ctx->in_offset + 1, zlen, true);
  return r < 0 ? r : r + 1;
}

}  // namespace

int dd_preadz_imp(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, uint32_t len, int64_t offset, uint32_t* zlen) {
  return preadz(ctx, dev, buf, len, offset, zlen, true);
}

int dd_pread_cmp(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, uint32_t len, int64_t offset) {
  return preadz(ctx, dev, buf, len, offset, nullptr, false);
}

namespace {

// One step of a hash or byte-count run. The job says how many bytes it took
// (a job that does not say took them all): a stream ends where it ends; an
// input of known size that gave fewer bytes than the step asked for ended
// early, and the step fails rather than count bytes that were never read.
// The job's state text is kept only from a step that counts, so that a
// retry resumes from the bytes the run has claimed.
int cal_step(dd_ctx* ctx, uint32_t len) {
  const bool hash = ctx->mode == DD_MODE_HASH;
  const char* call = hash ? "bd_hash_cal" : "bd_count_cal";
  char* keep = hash ? ctx->hash->param.state : ctx->bcount->param.state;
  const size_t size = hash ? sizeof(ctx->hash->param.state) : sizeof(ctx->bcount->param.state);
  std::vector<char> state(size, '\0');
  const int r = hash ? bd_hash_cal(ctx->in_dev, ctx->in_offset, len, state.data(), size)
                     : bd_count_cal(ctx->in_dev, ctx->in_offset, len, state.data(), size);
  const bool stream = ctx->in_size_type == BLOCK_SIZE_UNLIMITED;
  if (r >= 0 && (r == 0 || static_cast<uint32_t>(r) >= len || stream)) {
    memcpy(keep, state.data(), size);
    return r == 0 ? static_cast<int>(len) : std::min<int>(r, static_cast<int>(len));
  }
  if (r > 0) {
    DD_ERR_LINE("%s [%s] offset=%lld error: %s\n", call, ctx->in_show, static_cast<long long>(ctx->in_offset),
                verr2str(VERR_EOF));
    if (no_cure(ctx, ctx->in_dev, VERR_EOF)) ctx->fail_final = 1;
    return DD_ERR_END;
  }
  if (stream && bd_get_last_errno(ctx->in_dev) == VERR_EOF) return 0;
  if (dd_stop_requested(ctx)) return DD_ERR_STOP;  // a wait for the stream gave up
  DD_ERR_LINE("%s [%s] offset=%lld error: %s\n", call, ctx->in_show, static_cast<long long>(ctx->in_offset),
              bd_get_last_error(ctx->in_dev));
  return dd_cal_errno(ctx, ctx->in_dev);
}

}  // namespace

int dd_read_block(dd_ctx* ctx, uint32_t* zlen) {
  uint32_t len = static_cast<uint32_t>(ctx->ibs);
  if (ctx->in_limit >= 0) {
    int64_t left = ctx->in_limit - ctx->in_offset;
    if (left <= 0) return stream_fits(ctx);
    len = static_cast<uint32_t>(std::min<int64_t>(len, left));
  }
  if (ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_BCOUNT) return cal_step(ctx, len);
  const int r = read_input(ctx, len, zlen);
  if (r <= 0) return r;
  // conv=sync pads a short block with zeros; the padding is enciphered and
  // swapped with the block (see dd_read_pads).
  uint32_t n = static_cast<uint32_t>(r);
  if (dd_read_pads(ctx) && (ctx->flags.load() & DD_CONV_SYNC) && (zlen == nullptr || *zlen == 0) &&
      n < static_cast<uint32_t>(ctx->ibs)) {
    memset(ctx->rbuf + n, 0, static_cast<uint32_t>(ctx->ibs) - n);
    n = static_cast<uint32_t>(ctx->ibs);
  }
  // The bytes the swap needs beyond the block are read before the next
  // block's read is started: only one side reads the device at a time.
  const int f = dd_swab_fetch(ctx, static_cast<uint32_t>(r), n);
  if (f != 0) return f;
  if (r == static_cast<int>(len)) dd_read_ahead_next(ctx, ctx->in_offset + r);
  // The swap is of the plain data: after deciphering, before enciphering.
  const bool enciphers = ctx->cipher_dir != 0;
  if (!enciphers && dd_crypt_apply(ctx, ctx->in_offset, ctx->rbuf, n) != 0) return DD_ERR_FAIL;
  dd_swab_apply(ctx, static_cast<uint32_t>(r), n);
  if (enciphers && dd_crypt_apply(ctx, ctx->in_offset, ctx->rbuf, n) != 0) return DD_ERR_FAIL;
  return r;
}

// conv=swab: the bytes of the copied stream change places pair by pair,
// counted from the first byte the run writes, whatever lengths the reads
// have. Every block keeps its length and place, so the offsets, the counts
// and a retry stay those of a copy without the swap: a block that ends
// inside a pair takes its last byte from the input byte after it, read
// ahead (and kept, so that a stream gives it only once: the next block
// starts with it); a block that starts inside a pair takes its first byte
// from the one before it, kept from the block before. The last byte of an
// input of odd length stays where it is.
#define LOG_TAG "dd_a"
#include <utility>

#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"

namespace {

bool swapping(const dd_ctx* ctx) { return (ctx->flags.load() & DD_CONV_SWAB) != 0; }

int find(const dd_swab_byte (&slots)[2], int64_t at) {
  for (const auto& s : slots)
    if (s.at == at) return s.value;
  return -1;
}

// A byte for `at`; the one for `keep` (the current block's, which a retry
// of the block needs again) is not overwritten.
void put(dd_swab_byte (&slots)[2], int64_t keep, int64_t at, uint8_t value) {
  dd_swab_byte& s = slots[0].at == keep ? slots[1] : slots[0];
  s.at = at;
  s.value = value;
}

// Where the block about to be copied lands in the swapped stream. A resumed
// copy goes on with the stream of the run it resumes, which began at 0.
int64_t stream_pos(dd_ctx* ctx) {
  dd_swab_state& s = ctx->swab;
  if (!s.started) {
    s.started = 1;
    s.base = (ctx->flags.load() & DD_CONV_RESUME) ? 0 : ctx->out_offset + ctx->out_fill;
  }
  return ctx->out_offset + ctx->out_fill - s.base;
}

// Whether the input may give a byte after a block of r bytes: not past its
// end, nor past the block count of a stream.
bool more_input(const dd_ctx* ctx, uint32_t r) {
  if (ctx->in_limit >= 0 && ctx->in_offset + r >= ctx->in_limit) return false;
  if (ctx->count != -1 && (ctx->in_limit < 0 || ctx->in_limit_full))
    return ctx->rec_in_full + ctx->rec_in_part + 1 < ctx->count;
  return true;
}

// One input byte at offset, read as blocks are (an unreadable one filled as
// the conv flags say): 1, 0 at the end, or a run result.
int read_byte(dd_ctx* ctx, int64_t offset, uint8_t* b) {
  return dd_preadz_imp(ctx, ctx->in_dev, b, 1, offset, nullptr);
}

}  // namespace

bool dd_read_pads(const dd_ctx* ctx) { return ctx->cipher != nullptr || swapping(ctx); }

int dd_swab_held(const dd_ctx* ctx, int64_t at) { return swapping(ctx) ? find(ctx->swab.ahead, at) : -1; }

int dd_swab_fetch(dd_ctx* ctx, uint32_t r, uint32_t n) {
  if (!swapping(ctx)) return 0;
  dd_swab_state& s = ctx->swab;
  const int64_t pos = stream_pos(ctx);
  uint8_t b = 0;
  // Not kept: the pass starts again before the block that ended the last
  // one (a write that failed took back its bytes), or resumes a copy.
  if ((pos & 1) && find(s.before, pos) < 0) {
    const int got = ctx->in_offset > 0 ? read_byte(ctx, ctx->in_offset - 1, &b) : 0;
    if (got < 0) return got;
    if (got == 0) {
      DD_ERR_LINE("read [%s] offset=%lli error: the byte before the block is gone\n", ctx->in_show,
                  static_cast<long long>(ctx->in_offset - 1));
      return DD_ERR_FAIL;
    }
    put(s.before, pos + n, pos, b);
  }
  const int64_t next = ctx->in_offset + r;
  if (((pos + n) & 1) && find(s.ahead, next) < 0 && more_input(ctx, r)) {
    const int got = read_byte(ctx, next, &b);
    if (got < 0) return got;
    if (got > 0) put(s.ahead, ctx->in_offset, next, b);
  }
  return 0;
}

void dd_swab_apply(dd_ctx* ctx, uint32_t r, uint32_t n) {
  if (!swapping(ctx) || n == 0) return;
  dd_swab_state& s = ctx->swab;
  const int64_t pos = stream_pos(ctx);
  uint8_t* p = ctx->rbuf;
  const uint8_t last = p[n - 1];
  uint32_t i = 0;
  if (pos & 1) {
    const int before = find(s.before, pos);
    if (before >= 0) p[0] = static_cast<uint8_t>(before);
    i = 1;
  }
  for (; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
  if (i < n) {
    const int ahead = find(s.ahead, ctx->in_offset + r);
    if (ahead >= 0) p[i] = static_cast<uint8_t>(ahead);
  }
  put(s.before, pos, pos + n, last);
}

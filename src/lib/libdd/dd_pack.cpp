// Pack transport of a copy: whether packed blocks travel from input to
// output unchanged, and the buffers that follow from it.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <cstdio>

#include "libblock/bd.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_console.h"

const char* dd_pack_word_refusal(const dd_ctx* ctx) {
  uint32_t f = ctx->flags.load();
  if (f & DD_STATUS_MD5) return "status=md5";
  if (f & DD_STATUS_SHA1) return "status=sha1";
  if (f & DD_CONV_SWAB) return "conv=swab";
  if (f & DD_CONV_SYNC) return "conv=sync";
  return nullptr;
}

namespace {

// Why packed blocks cannot travel unchanged in this run, or null (a digest
// named before a cipher, a cipher before a byte swap or padding).
const char* pack_refusal(const dd_ctx* ctx) {
  const char* word = dd_pack_word_refusal(ctx);
  if (ctx->flags.load() & (DD_STATUS_MD5 | DD_STATUS_SHA1)) return word;
  if (ctx->cipher != nullptr) return "the data cipher";
  // Packed records travel past the device's sector cipher: an encrypted
  // image would store them in the clear, a decrypting read hand on ciphertext.
  if ((ctx->in_dev != nullptr && ctx->in_dev->cipher != nullptr) ||
      (ctx->out_dev != nullptr && ctx->out_dev->cipher != nullptr))
    return "the sector cipher";
  return word;
}

// An image takes whole blocks only; a stream hands over what it has, so its
// bytes are gathered into writes of obs as with ibs != obs.
int gather_for_image(dd_ctx* ctx) {
  if ((ctx->flags.load() & DD_FLAG_OBS_BUFFER) || ctx->in_size_type != BLOCK_SIZE_UNLIMITED ||
      !bd_is_packed_image(ctx->out_dev))
    return 0;
  ctx->wbuf = static_cast<uint8_t*>(os_malloc_align(static_cast<uint32_t>(ctx->obs), 4096));
  if (ctx->wbuf == nullptr) {
    ctx->wbuf = ctx->rbuf;
    DD_ERR_LINE("malloc [%u] fail\n", static_cast<unsigned>(ctx->obs));
    return DD_ERR_FAIL;
  }
  ctx->flags |= DD_FLAG_OBS_BUFFER;
  return 0;
}

// An existing image grows by whole records of its own block length only: a
// write of any other length would be stored as a short last block and close
// it for growth. The plain bytes are regrouped into writes of that length.
int follow_image_blocks(dd_ctx* ctx) {
  if (!bd_is_packed_image(ctx->out_dev)) return 0;
  bd_pack_info info{};
  if (bd_get_pack_info(ctx->out_dev, &info) < 0)
    return dd_setup_failed(ctx, "bd_get_pack_info", ctx->out_show, ctx->out_dev);
  if (info.is_new || info.block_len <= 0 || info.block_len == ctx->obs) return 0;
  LOG_DBG("obs=%d follows the image's block_len=%d\n", ctx->obs, info.block_len);
  uint8_t* wbuf = ctx->rbuf;
  if (info.block_len != ctx->ibs) {
    wbuf = static_cast<uint8_t*>(os_malloc_align(static_cast<uint32_t>(info.block_len), 4096));
    if (wbuf == nullptr) {
      DD_ERR_LINE("malloc [%u] fail\n", static_cast<unsigned>(info.block_len));
      return DD_ERR_FAIL;
    }
  }
  if (ctx->wbuf != ctx->rbuf) os_free_align(ctx->wbuf);
  ctx->wbuf = wbuf;
  if (wbuf != ctx->rbuf)
    ctx->flags |= DD_FLAG_OBS_BUFFER;
  else
    ctx->flags &= ~DD_FLAG_OBS_BUFFER;
  ctx->obs = info.block_len;
  return 0;
}

// Where the run stops reading: its count or the input's end; -1 for the
// end of a stream.
int64_t planned_in_end(const dd_ctx* ctx) {
  int64_t end = ctx->in_size_type != BLOCK_SIZE_UNLIMITED ? ctx->in_size : -1;
  int64_t most = 0, lim = 0;
  if ((ctx->flags.load() & DD_FLAG_COUNT) && !__builtin_mul_overflow(ctx->count, int64_t{ctx->rec_ibs}, &most) &&
      !__builtin_add_overflow(ctx->in_offset, most, &lim))
    end = end < 0 ? lim : std::min(end, lim);
  return end;
}

bool inside_block(int64_t at, int32_t block_len) { return block_len > 0 && at % block_len != 0; }

// The block length of the image that a packed copy would have to cut a
// record of (a start, an end or a resume point inside one), with the
// image's name; 0 when packed records can carry the whole run.
int32_t split_record(const dd_ctx* ctx, const char** show) {
  bd_pack_info info{};
  if (bd_is_packed_image(ctx->in_dev) && bd_get_pack_info(ctx->in_dev, &info) >= 0) {
    const int64_t end = planned_in_end(ctx);
    if (inside_block(ctx->in_offset, info.block_len) ||
        (end >= 0 && end != ctx->in_size && inside_block(end, info.block_len))) {
      *show = ctx->in_show;
      return info.block_len;
    }
  }
  info = bd_pack_info{};
  if (bd_is_packed_image(ctx->out_dev) && bd_get_pack_info(ctx->out_dev, &info) >= 0 && !info.is_new &&
      inside_block(ctx->out_offset, info.block_len)) {
    *show = ctx->out_show;
    return info.block_len;
  }
  return 0;
}

// Packed records may travel: both devices pack, or both are images (a new
// one takes the other's packer).
bool may_carry(dd_ctx* ctx) {
  if (bd_is_packed_image(ctx->in_dev) && bd_is_packed_image(ctx->out_dev)) return true;
  return bd_get_pack_type(ctx->in_dev) > 0 && bd_get_pack_type(ctx->out_dev) > 0;
}

// count, skip and seek are the user's blocks whatever the transport: a run
// that packed records cannot carry moves plain data, for all its passes.
void check_split(dd_ctx* ctx) {
  if (!may_carry(ctx)) return;
  const char* show = nullptr;
  const int32_t block_len = split_record(ctx, &show);
  if (block_len == 0) return;
  ctx->pack_split = 1;
  if ((ctx->flags.load() & DD_STATUS_NONE) == 0)
    os_color_write_line(stderr, 0,
                        "pack transport off: the copy starts or ends inside a %d-byte block of [%s]\n",
                        block_len, show);
}

}  // namespace

int dd_pack_mode(dd_ctx* ctx, int first) {
  const char* refusal = pack_refusal(ctx);
  if (first && !ctx->disable_pack_transport && refusal == nullptr) check_split(ctx);
  if (ctx->disable_pack_transport || refusal != nullptr || ctx->pack_split) {
    // Digests, ciphers and byte swaps need the plain bytes.
    if (refusal != nullptr && first && (ctx->flags.load() & DD_STATUS_NONE) == 0 &&
        (bd_get_pack_type(ctx->in_dev) > 0 || bd_get_pack_type(ctx->out_dev) > 0))
      fprintf(stderr, "pack transport off: %s needs the plain data\n", refusal);
    bd_clear_pack_mode(ctx->in_dev, ctx->out_dev);
    ctx->pack.enabled = 0;
  } else {
    // A new image is told the length of the writes it will receive.
    ctx->pack = bd_pack_param{0, ctx->in_sector_size, ctx->obs};
    if (bd_set_best_pack_mode(ctx->in_dev, ctx->out_dev, &ctx->pack) == -1) {
      if (dd_stop_requested(ctx)) return DD_ERR_STOP;
      DD_ERR_LINE("bd_set_best_pack_mode failed\n");
      return DD_ERR_FAIL;
    }
  }
  if (!ctx->pack.enabled) {
    if (bd_set_new_output_pack_info(ctx->out_dev, ctx->in_sector_size, ctx->obs) != 0)
      return dd_setup_failed(ctx, "bd_set_pack_info", ctx->out_show, ctx->out_dev);
    if (!first) return 0;
    const int r = follow_image_blocks(ctx);
    return r != 0 ? r : gather_for_image(ctx);
  }
  if (!first) return 0;
  LOG_DBG("pack mode start...\n");
  int32_t len = ctx->pack.block_len;
  auto* buf = static_cast<uint8_t*>(os_malloc_align(size_t{2} * static_cast<uint32_t>(len), 4096));
  if (buf == nullptr) {
    DD_ERR_LINE("malloc [%u] fail\n", 2u * static_cast<uint32_t>(len));
    return DD_ERR_FAIL;
  }
  if (ctx->wbuf != ctx->rbuf) os_free_align(ctx->wbuf);
  os_free_align(ctx->rbuf);
  ctx->rbuf = ctx->wbuf = buf;
  ctx->flags &= ~DD_FLAG_OBS_BUFFER;
  ctx->ibs = ctx->obs = len;
  return 0;
}

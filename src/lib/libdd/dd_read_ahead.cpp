// When the copy reads its input ahead, and the hand-over between the block
// step and the read-ahead (dd_ahead.h).
#define LOG_TAG "dd_a"
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libdd/dd_ahead.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "liblog/log2.h"
#include "libpal/string/str_url.h"

namespace {

// Below this block length a thread hand-over per block costs more than the
// read it overlaps (a 4 KiB read from the page cache takes about a
// microsecond, a wake-up of another thread several).
constexpr int32_t kMinBlock = 256 * 1024;

int64_t read_input(void* arg, uint8_t* buf, uint32_t len, int64_t offset) {
  auto* ctx = static_cast<dd_ctx*>(arg);
  // The call the block step makes (bd_preadz without pack transport).
  return bd_pread(ctx->in_dev, buf, len, offset);
}

bool stat_path(const char* name, struct stat* st) {
  char path[URL_BUF_SIZE];
  return url_get_path(name, path, sizeof(path)) >= 0 && stat(path, st) == 0;
}

// A zqsd server's file may be the input itself (a server on this machine
// serving the same path), which nothing here can tell. Reading ahead changes
// nothing even then while the output starts at or before the input: the
// write of block N lands where blocks up to N were read, never on block N+1.
// A local disk as input could hold the remote path as a partition, at any
// offset.
const char* remote_refusal(const dd_ctx* ctx) {
  struct stat in {};
  if (ctx->in_url_type != URL_TYPE_FILE || !stat_path(ctx->in_name, &in) || !S_ISREG(in.st_mode))
    return "a remote output beside an input that is no local file";
  if (ctx->out_offset > ctx->in_offset) return "a remote output ahead of the input";
  return nullptr;
}

// Why the output rules out reading ahead, or null. Reading block N+1 while
// block N is written changes what is read when the write can reach the
// input: the same file, or two block devices (a disk and its partitions).
// Both are local paths, told apart by what they name; a zqsd server's path
// is judged by remote_refusal, other outputs are not read ahead of. The
// null device stores nothing, so there is no write to overlap, only the
// hand-over to pay.
const char* output_refusal(const dd_ctx* ctx) {
  if (ctx->out_url_type == URL_TYPE_ZQP) return remote_refusal(ctx);
  if (ctx->in_url_type != URL_TYPE_FILE || ctx->out_url_type != URL_TYPE_FILE) return "not a local path";
  struct stat in {}, out {};
  if (!stat_path(ctx->in_name, &in) || !stat_path(ctx->out_name, &out)) return "not a local path";
  if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) return "the input itself";
  if (S_ISBLK(in.st_mode) && S_ISBLK(out.st_mode)) return "a block device beside a block device input";
  if (S_ISCHR(out.st_mode) && out.st_rdev == makedev(1, 3)) return "the null device";
  return nullptr;
}

// Why this pass reads every block itself, or null when it reads ahead.
const char* why_not(const dd_ctx* ctx) {
  if (ctx->mode != DD_MODE_COPY || ctx->in_dev == nullptr) return "not a copy";
  if (ctx->ibs < kMinBlock) return "small blocks";
  // Streams: a read takes the bytes away; inputs that say they are empty
  // (files of /proc) are read like streams.
  if (ctx->in_size_type == BLOCK_SIZE_UNLIMITED || ctx->in_size <= 0 || ctx->in_limit < 0) return "a stream";
  if (!bd_dev_can(ctx->in_dev, BD_CAP_PURE_READ)) return "the input's driver";
  if (ctx->pack.enabled || ctx->in_dev->readz_on) return "pack transport";
  return output_refusal(ctx);
}

}  // namespace

void dd_read_ahead_begin(dd_ctx* ctx) {
  dd_read_ahead_end(ctx);
  const char* no = why_not(ctx);
  if (no == nullptr) ctx->ahead = dd_ahead_new(static_cast<uint32_t>(ctx->ibs), read_input, ctx, nullptr);
  if (ctx->ahead != nullptr)
    LOG_DBG("read-ahead on\n");
  else
    LOG_DBG("read-ahead off: %s\n", no != nullptr ? no : "no thread");
}

bool dd_read_ahead_take(dd_ctx* ctx, uint32_t len, int64_t* result) {
  if (ctx->ahead == nullptr) return false;
  uint8_t* const old = ctx->rbuf;
  const int r = dd_ahead_take(ctx->ahead, ctx->in_offset, len, &ctx->rbuf, result);
  if (r < 0) ctx->in_dev->err = ctx->ahead_err;  // as if the dropped read had not been made
  if (r <= 0) return false;
  if (ctx->wbuf == old) ctx->wbuf = ctx->rbuf;
  return true;
}

void dd_read_ahead_next(dd_ctx* ctx, int64_t offset) {
  if (ctx->ahead == nullptr) return;
  const int64_t left = ctx->in_limit - offset;
  if (left <= 0) return;
  ctx->ahead_err = ctx->in_dev->err;
  dd_ahead_start(ctx->ahead, offset, static_cast<uint32_t>(std::min<int64_t>(ctx->ibs, left)));
}

void dd_read_ahead_end(dd_ctx* ctx) {
  if (ctx->ahead == nullptr) return;
  if (dd_ahead_drop(ctx->ahead) && ctx->in_dev != nullptr) ctx->in_dev->err = ctx->ahead_err;
  dd_ahead_free(ctx->ahead);
  ctx->ahead = nullptr;
}

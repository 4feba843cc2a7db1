// Set-up checks of what a run asks of its output that the output cannot do,
// made before the run opens any device (an image that is kept is looked at
// through a read-only open): a refused run leaves no file behind and an
// existing output as it was. An image that takes data only where it ends
// has no gap before its first byte, no volume window within it, and takes
// no write inside what it holds; a volume window lies within a device that
// exists; an image of records of any length cannot be written with direct
// I/O.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_url.h"

namespace {

bool writes_output(const dd_ctx* ctx) {
  return ctx->has_output &&
         (ctx->mode == DD_MODE_COPY || ctx->mode == DD_MODE_CLEAR || ctx->mode == DD_MODE_SYNC);
}

// The local path of a name that the file layer would open, when there is
// one: 1 with its status in *st, 0 when it does not exist, -1 when the name
// is no local path or its status cannot be told.
int local_status(const char* name, struct stat* st) {
  if (!url_is_plain_path(name) && url_get_type(name) != URL_TYPE_FILE) return -1;
  char path[URL_BUF_SIZE];
  if (url_get_path(name, path, sizeof(path)) != 0) return -1;
  if (stat(path, st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// The image holds nothing to write after: the copy creates it, empties it,
// or cuts it at the seek point.
bool new_image(const dd_ctx* ctx) {
  struct stat st {};
  const int there = local_status(ctx->out_name, &st);
  return !(ctx->flags.load() & (DD_CONV_NOTRUNC | DD_CONV_RESUME)) || there == 0 ||
         (there == 1 && st.st_size == 0);
}

// The bytes an image that is kept already holds, read through a read-only
// open (nothing of it changes); -1 when it cannot be told, and the open
// of the run then says why.
int64_t kept_image_size(const dd_ctx* ctx, uint32_t probe) {
  errp_rec err{};
  bd_dev* dev = bd_open2s(ctx->out_name, OS_FILE_RDONLY | probe, nullptr, &err);
  if (dev == nullptr) return -1;
  const int64_t size = bd_size(dev);
  bd_close(dev);
  return size;
}

// An image that exists and is kept takes data at its end only: a write
// anywhere else fails once the image is open for writing, and that open
// has begun a side file.
int refuse_inside_kept_image(const dd_ctx* ctx, const bd_drv* drv, uint32_t probe) {
  if (ctx->mode != DD_MODE_COPY || (ctx->flags.load() & DD_CONV_RESUME) || !bd_drv_can(drv, BD_CAP_APPENDS | BD_CAP_GROWS_KEPT) ||
      new_image(ctx))
    return 0;
  const int64_t at = ctx->seek * dd_seek_unit(ctx);
  const int64_t size = kept_image_size(ctx, probe);
  if (size < 0 || at == size) return 0;
  char word[64];
  if (ctx->seek != 0)
    snprintf(word, sizeof(word), "seek=%lld", static_cast<long long>(ctx->seek));
  else
    snprintf(word, sizeof(word), "conv=notrunc");
  DD_ERR_LINE("error: %s: the image [%s] holds %lld bytes and takes data only where they end, and the copy "
              "would write at byte %lld: only a seek point at its end adds to it\n",
              word, ctx->out_show, static_cast<long long>(size), static_cast<long long>(at));
  return -1;
}

// Which word asks for direct I/O on the output, or null.
const char* direct_word(const dd_ctx* ctx) {
  if (ctx->flags.load() & DD_OFLAG_DIRECT) return "oflag=direct";
  if (!url_query_exist(ctx->out_name, "flags")) return nullptr;
  char words[256];
  url_get_query_str(ctx->out_name, "flags", "", words, sizeof(words));
  return (os_sflag2pf(words) & OS_FILE_DIRECT) ? "query key [flags]: direct" : nullptr;
}

}  // namespace

namespace {

// A local name that names a directory (an existing one, or a missing one
// that the name ends in '/' for) is no device to write, as GNU dd refuses
// it.
int refuse_directory(const dd_ctx* ctx) {
  struct stat st {};
  const int there = local_status(ctx->out_name, &st);
  char path[URL_BUF_SIZE];
  if (there < 0 || url_get_path(ctx->out_name, path, sizeof(path)) != 0) return 0;
  const size_t n = strlen(path);
  const bool dir = there == 1 ? S_ISDIR(st.st_mode) : n > 0 && path[n - 1] == '/';
  if (!dir) return 0;
  DD_ERR_LINE("error: of: [%s] names a directory: %s\n", ctx->out_show, strerror(EISDIR));
  return -1;
}

// An image laid out for its disk's size makes nothing of an input of 0
// bytes: a local file that the plain file driver reads tells it before
// anything is opened (any other input, once it is open).
int refuse_empty_input(const dd_ctx* ctx, const bd_drv* out) {
  if (ctx->mode != DD_MODE_COPY || !ctx->has_input || !bd_drv_can(out, BD_CAP_SIZED_LAYOUT)) return 0;
  const uint32_t probe = (ctx->flags.load() & DD_FLAG_INPUT_IMAGE) ? BD_OPEN_PROBE : 0;
  const bd_drv* in = bd_get_open_drv(ctx->in_name, OS_FILE_RDONLY | probe);
  struct stat st {};
  if (!in || in->type != BD_DRV_FILE || strchr(ctx->in_name, '?') || local_status(ctx->in_name, &st) != 1 ||
      !S_ISREG(st.st_mode) || st.st_size != 0)
    return 0;
  dd_zero_input_line(ctx);
  return -1;
}

}  // namespace

int dd_check_out_writes(const dd_ctx* ctx) {
  if (!writes_output(ctx)) return 0;
  if (refuse_directory(ctx) != 0) return -1;
  const uint32_t probe = (ctx->flags.load() & DD_FLAG_OUTPUT_IMAGE) ? BD_OPEN_PROBE : 0;
  const bd_drv* drv = bd_get_open_drv(ctx->out_name, OS_FILE_RDWR | OS_FILE_CREATE | probe);
  if (refuse_empty_input(ctx, drv) != 0) return -1;
  const char* window = bd_window_key(ctx->out_name);
  if (window && bd_drv_can(drv, BD_CAP_APPENDS)) {
    DD_ERR_LINE("error: of: query key [%s]: the image [%s] takes data only where it ends, so no volume window "
                "within it can be written\n",
                window, ctx->out_show);
    return -1;
  }
  struct stat st {};
  if (window && ctx->mode == DD_MODE_COPY && local_status(ctx->out_name, &st) == 0) {
    DD_ERR_LINE("error: of: query key [%s]: [%s] does not exist, and a volume window lies within a device that "
                "does\n",
                window, ctx->out_show);
    return -1;
  }
  if (ctx->mode == DD_MODE_COPY && ctx->seek != 0 && !(ctx->flags.load() & DD_CONV_RESUME) &&
      bd_drv_can(drv, BD_CAP_APPENDS) && new_image(ctx)) {
    DD_ERR_LINE("error: seek=%lld: the image [%s] is written from its start on, with no gap before its data; "
                "only an image that already ends at the seek point takes it, with conv=notrunc\n",
                static_cast<long long>(ctx->seek), ctx->out_show);
    return -1;
  }
  if (refuse_inside_kept_image(ctx, drv, probe) != 0) return -1;
  const char* direct = direct_word(ctx);
  if (direct && bd_drv_can(drv, BD_CAP_UNALIGNED_WRITES)) {
    DD_ERR_LINE("error: of: %s: the image [%s] is written in records of any length at any byte, and direct I/O "
                "writes whole aligned sectors only\n",
                direct, ctx->out_show);
    return -1;
  }
  return 0;
}

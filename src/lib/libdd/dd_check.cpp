// Set-up checks of a run, made before any device is opened: the bytes of a
// step, the byte offsets that skip, seek and count stand for, an output
// whose open would empty the run's own input, and a new image that could
// not take the copy's blocks.
#include <sys/stat.h>

#include <cstdint>

#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/string/str_url.h"

namespace {

// The file a name opens through the local file driver, when it does.
bool local_file(const char* name, struct stat* st) {
  if (!url_is_plain_path(name) && url_get_type(name) != URL_TYPE_FILE) return false;
  char path[URL_BUF_SIZE];
  if (url_get_path(name, path, sizeof(path)) != 0) return false;
  return stat(path, st) == 0 || (url_is_plain_path(name) && stat(name, st) == 0);
}

// The bytes of n units, or -1 with the error line naming the word.
int check_bytes(const char* word, int64_t n, int64_t unit) {
  int64_t bytes = 0;
  if (!__builtin_mul_overflow(n, unit, &bytes)) return 0;
  DD_ERR_LINE("error: %s=%lli blocks of %lli bytes: too large for a 64-bit offset\n", word,
              static_cast<long long>(n), static_cast<long long>(unit));
  return -1;
}

}  // namespace

int dd_step_bytes(const char* bs_word, int32_t bs, int32_t n, const char* mode_note, int32_t* out) {
  const int64_t blocks = n > 0 ? n : 1;
  const int64_t bytes = int64_t{bs} * blocks;
  if (bs > 0 && bytes <= INT32_MAX) {
    *out = static_cast<int32_t>(bytes);
    return 0;
  }
  // The mode words set bs_count (and mbs) themselves: the user may not have
  // typed the number that broke the limit, so the line says where it came from.
  DD_ERR_LINE("error: %s=%d x bs_count=%lli = %lli bytes a step: out of range [1, %d]: %s x bs_count is at most "
              "%d bytes%s%s\n",
              bs_word, bs, static_cast<long long>(blocks), static_cast<long long>(bytes), INT32_MAX, bs_word,
              INT32_MAX, mode_note ? "; " : "", mode_note ? mode_note : "");
  return -1;
}

int dd_check_bs(const char* word, int64_t v) {
  if (v >= 1) return 0;
  DD_ERR_LINE("error: %s=%lli error range: [1-%lli]\n", word, static_cast<long long>(v), 2147483647LL);
  return -1;
}

int64_t dd_skip_unit(const dd_ctx* ctx) { return (ctx->flags.load() & DD_IFLAG_SKIP_BYTES) ? 1 : ctx->ibs; }

int64_t dd_seek_unit(const dd_ctx* ctx) { return (ctx->flags.load() & DD_OFLAG_SEEK_BYTES) ? 1 : ctx->obs; }

int dd_check_offsets(const dd_ctx* ctx) {
  if (check_bytes("skip", ctx->skip, dd_skip_unit(ctx)) != 0) return -1;
  if (check_bytes("seek", ctx->seek, dd_seek_unit(ctx)) != 0) return -1;
  if ((ctx->flags.load() & DD_FLAG_COUNT) && check_bytes("count", ctx->count, ctx->ibs) != 0) return -1;
  return 0;
}

int dd_check_same_file(const dd_ctx* ctx) {
  if (!ctx->has_input || !ctx->has_output || !dd_out_truncates(ctx)) return 0;
  // Standard output and the other device files of the file layer are never
  // truncated by an open.
  char path[URL_BUF_SIZE];
  if (url_get_path(ctx->out_name, path, sizeof(path)) == 0 && os_file_find_ops(path) != &os_local_file_ops)
    return 0;
  struct stat in {};
  struct stat out {};
  if (!local_file(ctx->in_name, &in) || !local_file(ctx->out_name, &out)) return 0;
  if (!S_ISREG(out.st_mode) || in.st_dev != out.st_dev || in.st_ino != out.st_ino) return 0;
  DD_ERR_LINE("error: if=[%s] and of=[%s] are the same file: opening the output would truncate the input\n",
              ctx->in_show, ctx->out_show);
  return -1;
}

int dd_check_image_block(const dd_ctx* ctx) {
  if (ctx->mode != DD_MODE_COPY || !ctx->has_input || !ctx->has_output) return 0;
  const uint32_t f = ctx->flags.load();
  const bd_drv* out = bd_get_open_drv(ctx->out_name, OS_FILE_RDWR | OS_FILE_CREATE |
                                                         ((f & DD_FLAG_OUTPUT_IMAGE) ? BD_OPEN_PROBE : 0));
  const uint32_t most = bd_drv_block_len_max(out);
  if (most == 0 || static_cast<uint32_t>(ctx->obs) <= most) return 0;
  // An existing image that is kept grows by its own block length.
  struct stat st {};
  if (!dd_out_truncates(ctx) && local_file(ctx->out_name, &st) && st.st_size > 0) return 0;
  // A new image copied from an image of its kind takes that one's block
  // length, as long as the packed blocks can travel unchanged.
  const bd_drv* in =
      bd_get_open_drv(ctx->in_name, OS_FILE_RDONLY | ((f & DD_FLAG_INPUT_IMAGE) ? BD_OPEN_PROBE : 0));
  if (in && in->type == out->type && !ctx->disable_pack_transport && dd_pack_word_refusal(ctx) == nullptr &&
      !bd_name_enciphered(ctx->in_name) && !bd_name_enciphered(ctx->out_name))
    return 0;
  DD_ERR_LINE("error: %s=%d: the %s image [%s] that the copy would create takes blocks of at most %u bytes\n",
              ctx->ibs == ctx->obs ? "bs" : "obs", ctx->obs, out->name, ctx->out_show, most);
  return -1;
}

// The data cipher of a run: the copied bytes enciphered or deciphered with
// the sector cipher right after each read, at their input offset, keyed from
// the environment.
//
// The key must come from ZQ_CRYPT_KEY and hold at least 32 characters: a key
// that is made up here, or padded with zeros, would give output that nobody
// can decipher or that is partly keyed by a known value. The three variables
// are removed from the environment once read (commands started later would
// inherit them) and every copy of the key is wiped.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libcrypt/crypt_bs2.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint32_t kUnit = 512;
constexpr size_t kKeyBytes = 32;  // AES-256
constexpr size_t kNameSize = 256;
constexpr size_t kKeySize = 4096;

// Takes a variable out of the environment: its value is copied into out
// (truncated to size - 1), the environment's own string is wiped when
// `secret`, and the variable is removed. False when it was not set.
bool take_env(const char* var, char* out, size_t size, bool secret) {
  char* value = getenv(var);
  if (value == nullptr) return false;
  str_safecopy_trunc(out, size, value);
  if (secret) explicit_bzero(value, strlen(value));
  unsetenv(var);
  return true;
}

struct env_key {
  char text[kKeySize] = {};
  ~env_key() { explicit_bzero(text, sizeof(text)); }
};

int refuse(const char* what) {
  DD_ERR_LINE("%s\n", what);
  return -1;
}

// 0, or -1 with the error line naming the word when its bytes are not whole
// units of `side`, a device of this kind ("enciphered", "write-cache").
int refuse_part_units(const char* word, int64_t value, int64_t bytes, const char* kind, const char* side,
                      const char* show) {
  if (bytes % kUnit == 0) return 0;
  char amount[64] = "";
  if (bytes != value) str_sprintf_s(amount, sizeof(amount), " (%lld bytes)", static_cast<long long>(bytes));
  DD_ERR_LINE("error: %s=%lld%s: the %s %s [%s] takes whole 512-byte sectors only\n", word,
              static_cast<long long>(value), amount, kind, side, show);
  return -1;
}

}  // namespace

int dd_crypt_init(dd_ctx* ctx) {
  ctx->cipher_dir = 1;
  char name[kNameSize] = {};
  env_key key;
  char enc[32] = {};
  const bool has_name = take_env("ZQ_CRYPT_NAME", name, sizeof(name), false);
  const bool has_key = take_env("ZQ_CRYPT_KEY", key.text, sizeof(key.text), true);
  const bool has_enc = take_env("ZQ_CRYPT_ENC", enc, sizeof(enc), false);
  if (!has_name) return 0;
  os_color_write_line(stderr, 0, "ZQ_CRYPT_NAME=%s\n", name);
  if (!has_key)
    return refuse("ZQ_CRYPT_KEY is not set: the data cipher needs a key that can decipher it again");
  if (strlen(key.text) < kKeyBytes) return refuse("ZQ_CRYPT_KEY must hold at least 32 characters");
  if (has_enc) ctx->cipher_dir = str_atoi(enc);
  fprintf(stderr, "ZQ_CRYPT_ENC=%d\n", ctx->cipher_dir);
  cipher_bs_ctx* cipher = cipher_bs_open(name);
  // Critical, but the run's set-up fails the usual way (status 1) so that
  // what it made is released.
  if (cipher == nullptr) {
    PL_LOG(LOG2_CRIT | LOG2_F_NOEXIT, "cipher_bs_open [%s] failed", name);
    return -1;
  }
  if (cipher_setkey(cipher, reinterpret_cast<const uint8_t*>(key.text)) != 0) {
    cipher_bs_close(cipher);
    PL_LOG(LOG2_CRIT | LOG2_F_NOEXIT, "cipher_setkey failed");
    return -1;
  }
  ctx->cipher = cipher;
  return 0;
}

int dd_crypt_apply(dd_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len) {
  if (ctx->cipher == nullptr) return 0;
  // A partial unit cannot be enciphered, and must not go out in the clear.
  if (len % kUnit != 0 || offset < 0 || offset % kUnit != 0) {
    DD_ERR_LINE("data cipher: %u bytes at offset=%lld are not whole 512-byte units, the run stops\n", len,
                static_cast<long long>(offset));
    return -1;
  }
  return ctx->cipher_dir != 0 ? cipher_bs_enc(ctx->cipher, offset, buf, len)
                              : cipher_bs_dec(ctx->cipher, offset, buf, len);
}

int dd_crypt_check(dd_ctx* ctx) {
  if (ctx->cipher == nullptr || ctx->mode != DD_MODE_COPY || !ctx->has_input) return 0;
  const uint32_t flags = ctx->flags.load();
  if (ctx->ibs % kUnit != 0) {
    DD_ERR_LINE("data cipher: ibs=%d is not a multiple of 512\n", ctx->ibs);
    return -1;
  }
  // conv=resume starts where the output ends; that offset is checked as
  // each block is read.
  if (ctx->skip != -1) {
    const int64_t start = ctx->skip * dd_skip_unit(ctx);
    if (start % kUnit != 0) {
      DD_ERR_LINE("data cipher: skip offset=%lld is not a multiple of 512\n", static_cast<long long>(start));
      return -1;
    }
  }
  // The last block of such an input is a partial unit, unless conv=sync pads
  // it to a whole ibs first.
  const bool size_known = ctx->in_size_type != BLOCK_SIZE_UNLIMITED;
  if (size_known && ctx->in_size % kUnit != 0 && !(flags & DD_CONV_SYNC)) {
    DD_ERR_LINE("data cipher: input size=%lld is not a multiple of 512 (conv=sync pads the last block)\n",
                static_cast<long long>(ctx->in_size));
    return -1;
  }
  return 0;
}

int dd_crypt_check_devices(const dd_ctx* ctx) {
  // Only a copy creates or empties its output at open; the other modes' steps
  // have sizes of their own, which the device checks as they come.
  if (ctx->mode != DD_MODE_COPY) return 0;
  // Under conv=resume both offsets come from the output's size at open.
  const bool resume = (ctx->flags.load() & DD_CONV_RESUME) != 0;
  // One size for both sides is the word bs.
  const bool one_bs = ctx->ibs == ctx->obs;
  if (ctx->has_input && bd_name_enciphered(ctx->in_name)) {
    if (refuse_part_units(one_bs ? "bs" : "ibs", ctx->ibs, ctx->ibs, "enciphered", "input", ctx->in_show) !=
        0)
      return -1;
    if (!resume && refuse_part_units("skip", ctx->skip, ctx->skip * dd_skip_unit(ctx), "enciphered", "input",
                                     ctx->in_show) != 0)
      return -1;
  }
  // Without a buffer of its own every write is the block read (conv=sync
  // pads it to ibs, which is obs then); with one, obs bytes at a time.
  const uint32_t probe = (ctx->flags.load() & DD_FLAG_OUTPUT_IMAGE) ? BD_OPEN_PROBE : 0;
  const bd_drv* drv =
      ctx->has_output ? bd_get_open_drv(ctx->out_name, OS_FILE_RDWR | OS_FILE_CREATE | probe) : nullptr;
  if (const char* kind = dd_out_sector_kind(ctx, drv)) {
    if (refuse_part_units(one_bs ? "bs" : "obs", ctx->obs, ctx->obs, kind, "output", ctx->out_show) != 0)
      return -1;
    if (!resume && refuse_part_units("seek", ctx->seek, ctx->seek * dd_seek_unit(ctx), kind, "output",
                                     ctx->out_show) != 0)
      return -1;
  }
  return 0;
}

int dd_crypt_check_input(const dd_ctx* ctx) {
  if (!ctx->has_input || ctx->in_size_type == BLOCK_SIZE_UNLIMITED || !bd_name_enciphered(ctx->in_name)) return 0;
  // Where the run stops reading: count may keep it to whole sectors.
  int64_t end = ctx->in_size;
  const int64_t start = ctx->skip > 0 ? ctx->skip * dd_skip_unit(ctx) : 0;
  int64_t most = 0;
  if ((ctx->flags.load() & DD_FLAG_COUNT) && !__builtin_mul_overflow(ctx->count, int64_t{ctx->ibs}, &most) &&
      !__builtin_add_overflow(start, most, &most))
    end = std::min(end, most);
  const int64_t tail = end % kUnit;
  if (tail == 0) return 0;
  DD_ERR_LINE("error: the enciphered input [%s] holds %lld bytes, which end inside a 512-byte sector: its last "
              "%lld bytes cannot be deciphered (count can keep the run to its %lld whole sectors)\n",
              ctx->in_show, static_cast<long long>(ctx->in_size), static_cast<long long>(tail),
              static_cast<long long>(ctx->in_size / kUnit));
  return -1;
}

const char* dd_out_sector_kind(const dd_ctx* ctx, const bd_drv* drv) {
  if (!ctx->has_output) return nullptr;
  if (bd_name_enciphered(ctx->out_name)) return "enciphered";
  return bd_drv_can(drv, BD_CAP_SECTOR_WRITES) ? "write-cache" : nullptr;
}

int dd_crypt_exit(dd_ctx* ctx) {
  cipher_bs_close(ctx->cipher);  // wipes the key schedules
  ctx->cipher = nullptr;
  return 0;
}

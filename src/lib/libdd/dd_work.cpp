// Sets up one run from its options and owns the run record's lifetime. dd_setup copies the options
// into the record, renders the names for display, builds the mode's record, checks the names and
// the devices, and prints the set-up lines. It then makes the buffers, digests and thread pool,
// and starts the worker thread last. dd_stop only sets the stop bit and both abort flags, so
// another thread may call it at any time. dd_close stops the run, waits about a second for the
// worker (killing it if it still runs), then lets dd_close_now end the helpers, close the devices
// and free every record it finds.
#define LOG_TAG "dd_a"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_flag.h"
#include "libpal/env/os_thread.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_cpu.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// Alignment for the copy buffers that page_alloc makes and dd_close_now frees with os_free_align.
constexpr size_t kPage = 4096;

// The hidden rendering of a name for messages, owned by the run.
char* show_dup(const char* name, const char* def) {
  // Scratch space for bd_name_hide; the result is duplicated before this buffer goes out of scope,
  // so the caller owns a heap copy that dd_close_now frees. A null name shows def unchanged.
  char out[URL_BUF_SIZE];
  return os_strdup(name != nullptr ? bd_name_hide(name, out) : def);
}

// The record-only rendering: user, password, host and port are placeholders.
const char* fmt_hide(const char* name, char* out) { return url_name_hide_fmt(name, out); }

// The proxy a remote name goes through travels in its query. One that does
// not fit is refused: the run would go around it.
int dd_add_proxy_query(char* name, const dd_opt* opt, const char* word) {
  if (url_is_plain_path(name)) return 0;
  // proxy wins over proxy_url when both are given; a plain path never gets either key.
  const char* key = opt->proxy != nullptr ? "proxy" : opt->proxy_url != nullptr ? "proxy_url" : nullptr;
  if (key == nullptr) return 0;
  if (opt->proxy != nullptr) return dd_name_set_key(name, URL_BUF_SIZE, word, key, opt->proxy);
  // The proxy URL is encoded with its terminating NUL (strlen + 1) into URL-safe base64; a failed
  // encoding makes the whole call fail with -1.
  char* coded = str_base64_encode_url_dup(opt->proxy_url, strlen(opt->proxy_url) + 1);
  const int rc = coded ? dd_name_set_key(name, URL_BUF_SIZE, word, key, coded) : -1;
  if (coded) explicit_bzero(coded, strlen(coded));  // the proxy's password
  os_free(coded);
  return rc;
}

// Trimmed once, before keys are added and drivers probed: 'of=x.E01 '
// names the image x.E01 for the probe and the open alike. The words
// refused names too long for the buffer.
int copy_name(char* out, size_t size, const char* name) {
  // A private copy, so that normalizing never changes the option string the caller still holds.
  std::string work = name;
  url_text_normalize(work.data());
  const int rc = str_safecopy_secret(out, size, work.c_str());
  explicit_bzero(work.data(), work.size());  // it may hold a password
  return rc;
}

// The display copies are made first, from the names as typed, and the URL types are read last,
// once proxy keys are in. On failure, whatever was already made stays in ctx for dd_close_now to
// free.
int set_names(dd_ctx* ctx, const dd_opt* opt) {
  ctx->in_show = show_dup(opt->if_name, "/dev/stdin");
  ctx->out_show = show_dup(opt->of_name, "/dev/stdout");
  if (ctx->in_show == nullptr || ctx->out_show == nullptr) return -1;
  if (copy_name(ctx->in_name, sizeof(ctx->in_name), opt->if_name ? opt->if_name : "/dev/stdin") != 0)
    return -1;
  if (copy_name(ctx->out_name, sizeof(ctx->out_name), opt->of_name ? opt->of_name : "/dev/stdout") != 0)
    return -1;
  // The last argument is 0 for the input name and 1 for the output; names left to their default
  // are not passed through.
  if (opt->if_name != nullptr && dd_name_std_stream(ctx->in_name, sizeof(ctx->in_name), 0) != 0) return -1;
  if (opt->of_name != nullptr && dd_name_std_stream(ctx->out_name, sizeof(ctx->out_name), 1) != 0) return -1;
  if (dd_add_proxy_query(ctx->in_name, opt, "if") != 0 || dd_add_proxy_query(ctx->out_name, opt, "of") != 0)
    return -1;
  ctx->in_url_type = url_get_type(ctx->in_name);
  ctx->out_url_type = url_get_type(ctx->out_name);
  return 0;
}

// Logs and returns null on failure; the size in the message is cut to unsigned.
uint8_t* page_alloc(size_t size) {
  auto* p = static_cast<uint8_t*>(os_malloc_align(size, kPage));
  if (p == nullptr) DD_ERR_LINE("malloc [%u] fail\n", static_cast<unsigned>(size));
  return p;
}

// Hash and byte-count runs: the device job's parameters; each step covers
// bs_count blocks.
template <typename Rec>
int make_job_rec(dd_ctx* ctx, const dd_opt* opt, Rec** slot, uint32_t word, uint8_t pool, uint8_t local,
                 const char* note) {
  // calloc zeroes every field this function does not set.
  auto* r = static_cast<Rec*>(os_calloc(1, sizeof(Rec)));
  if (r == nullptr) return -1;
  // word lands in param.algo, which print_setup reads back for the hash name.
  r->param = {word, static_cast<uint32_t>(opt->ibs), pool, local, {}};
  r->bs_count = opt->bs_count;
  *slot = r;
  ctx->has_input = 1;
  // ctx->ibs becomes the size of one step rather than one block, and obs follows it, so each read
  // and each write cover the same step.
  if (dd_step_bytes("bs", opt->ibs, opt->bs_count, note, &ctx->ibs) != 0) return -1;
  ctx->obs = ctx->ibs;
  return 0;
}

int make_mode_record(dd_ctx* ctx, const dd_opt* opt) {
  uint32_t f = ctx->flags.load();
  // The pool is used unless CAL_ONE_TASK is set; local is 1 only with CAL_FORCE_LOCAL.
  uint8_t pool = (f & DD_CONV_CAL_ONE_TASK) == 0;
  uint8_t local = (f & DD_CONV_CAL_FORCE_LOCAL) != 0;
  switch (ctx->mode) {
    case DD_MODE_HASH:
      return make_job_rec(ctx, opt, &ctx->hash, static_cast<uint32_t>(opt->hash_flags), pool, local,
                          "hash_mode sets bs_count=32 unless a bs_count= after it gives one");
    case DD_MODE_BCOUNT:
      return make_job_rec(ctx, opt, &ctx->bcount, static_cast<uint32_t>(opt->bcount_mode), pool, local,
                          "bcount_mode sets bs_count=32 unless a bs_count= after it gives one");
    case DD_MODE_DIFF_HASH:
    case DD_MODE_SYNC:
    case DD_MODE_DIFF_BIN:
      return dd_diff_new(ctx, opt);
    case DD_MODE_CLEAR: {
      auto* c = static_cast<dd_clear_rec*>(os_calloc(1, sizeof(dd_clear_rec)));
      if (c == nullptr) return -1;
      c->fill = opt->clear_chr;
      c->block_size = opt->ibs;
      // bs_count 0 means one block per step: with ibs=4096 a step then clears 4096 bytes.
      c->blocks = opt->bs_count != 0 ? opt->bs_count : 1;
      ctx->clear = c;
      ctx->has_output = 1;
      if (dd_step_bytes("bs", opt->ibs, c->blocks, nullptr, &ctx->ibs) != 0) return -1;
      ctx->obs = ctx->ibs;
      return 0;
    }
    // Copy and any other mode use both devices and keep ibs and obs as given.
    default:
      ctx->has_input = ctx->has_output = 1;
      return 0;
  }
}

// Zero bits print as "auto" instead of being passed to file_hash_flag_2_str.
const char* algo_words(uint32_t bits) { return bits != 0 ? file_hash_flag_2_str(bits) : "auto"; }

// Record lines go out at info level with LOG2_F_BSV_ONLY and carry the fmt_hide renderings, while
// screen lines carry in_show and out_show.
#define DD_RECORD(...) PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, __VA_ARGS__)

// A line of the run's set-up on standard error; status=none silences it.
__attribute__((format(printf, 2, 3))) void setup_line(const dd_ctx* ctx, const char* fmt, ...) {
  // The flag is read on each call, so every set-up line obeys status=none.
  if (ctx->flags.load() & DD_STATUS_NONE) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// The open flags that decide which driver serves a name (VMDK files opened
// for writing have their own).
uint32_t probe_flags(const dd_ctx* ctx, bool output) {
  const uint32_t f = ctx->flags.load();
  // The input is always read-only; the probe flag is added only when the input is declared an
  // image.
  if (!output) return OS_FILE_RDONLY | ((f & DD_FLAG_INPUT_IMAGE) ? BD_OPEN_PROBE : 0);
  // Only the two diff modes read the output; sync, copy and clear open it read-write.
  const bool out_read = ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN;
  return (out_read ? OS_FILE_RDONLY : OS_FILE_RDWR) | ((f & DD_FLAG_OUTPUT_IMAGE) ? BD_OPEN_PROBE : 0);
}

// A query the block layer would refuse is refused before anything is
// opened or shown: a mistyped key may hold a secret. The names as typed
// are checked too, for what their trimming drops. So is a name that no
// driver would open as the run asks (a scheme nobody serves, a URL to
// write): the set-up lines would describe a run that cannot be.
int check_name(const char* name, const char* typed, uint32_t flags, const char* word) {
  // The three checks run in order and stop at the first failure, which alone fills err and is
  // printed.
  errp_rec err{};
  if (bd_name_check(name, flags, &err) == 0 && bd_name_check_typed(typed, &err) == 0 &&
      bd_name_drv_check(name, flags, &err) == 0)
    return 0;
  DD_ERR_LINE("error: %s: %s\n", word, errp_str(&err));
  dd_err_own_lines(&err);
  return -1;
}

int check_names(const dd_ctx* ctx, const dd_opt* opt) {
  // has_input and has_output come from make_mode_record, so hash and byte-count runs check no
  // output and clear runs check no input.
  if (ctx->has_input && check_name(ctx->in_name, opt->if_name, probe_flags(ctx, false), "if") != 0) return -1;
  if (ctx->has_output && check_name(ctx->out_name, opt->of_name, probe_flags(ctx, true), "of") != 0) return -1;
  return 0;
}

void print_setup(dd_ctx* ctx, const dd_opt* opt) {
  char hin[URL_BUF_SIZE], hout[URL_BUF_SIZE];
  // A name left to its default shows as the standard stream's path in the record too.
  const char* in = opt->if_name ? fmt_hide(opt->if_name, hin) : "/dev/stdin";
  const char* out = opt->of_name ? fmt_hide(opt->of_name, hout) : "/dev/stdout";
  int m = ctx->mode;
  // The driver named is the one the open will pick.
  const uint32_t in_flags = probe_flags(ctx, false);
  const uint32_t out_flags = probe_flags(ctx, true);
  if (m != DD_MODE_CLEAR)
    setup_line(ctx, "in_file=[%s] dtype=[%s]\n", ctx->in_show, bd_get_open_drv_name(ctx->in_name, in_flags));
  if (m != DD_MODE_HASH && m != DD_MODE_BCOUNT)
    setup_line(ctx, "out_file=[%s] dtype=[%s]\n", ctx->out_show,
               bd_get_open_drv_name(ctx->out_name, out_flags));
  switch (m) {
    case DD_MODE_CLEAR:
      // Fill value 256 lies outside the byte range, so it cannot collide with a real fill byte; it
      // is printed as RANDOM.
      if (ctx->clear->fill == 256)
        setup_line(ctx, "clear_chr=[RANDOM]\n");
      else
        setup_line(ctx, "clear_chr=[%02X]\n", ctx->clear->fill);
      setup_line(ctx, "clear_bs_count=[%d]\n", ctx->clear->blocks);
      DD_RECORD("out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", out, opt->ibs, ctx->clear->fill,
                ctx->clear->blocks);
      break;
    case DD_MODE_HASH:
      setup_line(ctx, "hash_mode=[%s]\n", file_hash_flag_2_str(ctx->hash->param.algo));
      setup_line(ctx, "hash_bs_count=[%d]\n", ctx->hash->bs_count);
      DD_RECORD("in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n", in,
                file_hash_flag_2_str(ctx->hash->param.algo), ctx->hash->bs_count);
      break;
    case DD_MODE_BCOUNT:
      setup_line(ctx, "bcount_mode=u8\n");
      setup_line(ctx, "bcount_bs_count=[%d]\n", ctx->bcount->bs_count);
      DD_RECORD("in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n", in, ctx->bcount->bs_count);
      break;
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
      // opt->mode still says DIFF when the user asked for the automatic diff, though dd_setup has
      // already turned ctx->mode into DIFF_HASH.
      if (opt->mode == DD_MODE_DIFF) setup_line(ctx, "diff_mode=[auto]\n");
      if (m == DD_MODE_DIFF_HASH) {
        setup_line(ctx, "diff_real_mode=[hash]\n");
        setup_line(ctx, "diff_hash_mode=[%s]\n", algo_words(ctx->diff->hash_algo));
        setup_line(ctx, "diff_hash_bs_count=[%d]\n", ctx->diff->bs_count);
        setup_line(ctx, "diff_hash_bs=[%d]\n", ctx->diff->hash_bs);
      } else {
        setup_line(ctx, "diff_real_mode=[bin]\n");
      }
      setup_line(ctx, "diff_max=%u\n", static_cast<unsigned>(ctx->diff->diff_max_count));
      DD_RECORD("in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n", in, out,
                m == DD_MODE_DIFF_HASH ? "hash" : "bin", static_cast<unsigned>(ctx->diff->diff_max_count));
      break;
    case DD_MODE_SYNC:
      setup_line(ctx, "sync_hash_mode=[%s]\n", algo_words(ctx->diff->hash_algo));
      setup_line(ctx, "sync_hash_bs_count=[%d]\n", ctx->diff->bs_count);
      setup_line(ctx, "sync_hash_bs=[%d]\n", ctx->diff->hash_bs);
      DD_RECORD("in=[%s] out=[%s] sync_mode\n", in, out);
      break;
    default:
      DD_RECORD("in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", in, out, opt->ibs,
                (ctx->flags.load() & DD_CONV_RESUME) != 0);
      break;
  }
  setup_line(ctx, "block_size=[%d]\n", opt->ibs);
  if (m == DD_MODE_COPY) setup_line(ctx, "is_contiue=[%d]\n", (ctx->flags.load() & DD_CONV_RESUME) != 0);
}

void set_retry(dd_ctx* ctx, const dd_opt* opt) {
  // Mode 1 bounds retries by time and mode 2 by a count. For example, minutes 0 and delay 90 give
  // a 60000 ms window and a 60 s pause; minutes 2 and delay 0 give 120000 ms and 5 s.
  if (ctx->retry_mode == 1) {
    int64_t minutes = opt->retry_timeout_minutes;
    ctx->retry_timeout_ms = minutes != 0 ? minutes * 60000 : 60000;
    int64_t delay = opt->retry_delay_seconds != 0 ? opt->retry_delay_seconds : 5;
    // The pause fits the window the run has (the one-minute default for 0),
    // and is never none: tries without one would spin.
    delay = std::max<int64_t>(1, std::min(delay, ctx->retry_timeout_ms / 1000));
    ctx->retry_delay_seconds = static_cast<int32_t>(delay);
  } else if (ctx->retry_mode == 2) {
    // A zero option means one open retry with a one-second pause.
    ctx->retry_count_limit = opt->retry_open != 0 ? opt->retry_open : 1;
    ctx->retry_delay_seconds = opt->retry_delay_seconds != 0 ? opt->retry_delay_seconds : 1;
  }
}

int dd_setup(dd_ctx* ctx, const dd_opt* opt) {
  // Block sizes are refused before anything is allocated or shown.
  if (dd_check_bs("ibs", opt->ibs) != 0 || dd_check_bs("obs", opt->obs) != 0) return -1;
  if (set_names(ctx, opt) != 0) return -1;
  ctx->mode = opt->mode;
  // A stop requested before the set-up (dd_stop on the new run) stays
  // requested; each step is atomic, so one arriving meanwhile stays too.
  ctx->flags &= DD_FLAG_STOP;
  // Options are ORed in after the clear, so they cannot drop a stop already requested.
  ctx->flags |= opt->flags;
  ctx->count = opt->count;
  ctx->ibs = opt->ibs;
  ctx->obs = opt->obs;
  ctx->seek = opt->seek;
  ctx->skip = opt->skip;
  ctx->retry_mode = opt->retry_mode;
  ctx->disable_os_hibernate = opt->disable_os_hibernate;
  ctx->disable_pack_transport = opt->disable_pack_transport;
  ctx->cool_work_ms = opt->cool_work_ms;
  ctx->cool_rest_ms = opt->cool_rest_ms;
  ctx->need_bytes = -1;
  ctx->start_ms = static_cast<int64_t>(os_time_ms());
  // conv=off_blocks drops the byte-offset flags, so skip and seek stay counted in blocks.
  if (ctx->flags.load() & DD_CONV_OFF_BLOCKS) ctx->flags &= ~(DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES);
  // The automatic diff becomes the hash diff before make_mode_record builds its record; opt->mode
  // keeps DIFF for print_setup.
  if (ctx->mode == DD_MODE_DIFF) ctx->mode = DD_MODE_DIFF_HASH;
  if (make_mode_record(ctx, opt) != 0) return -1;
  // Taken after make_mode_record, which may enlarge ibs to a whole step. dd_count_records then
  // counts records from total bytes: with rec_ibs=512 and 20000 bytes read, full is 39 and part is
  // 1.
  ctx->rec_ibs = ctx->ibs;
  ctx->rec_obs = ctx->obs;
  // Checked after the mode record, because probe_flags reads the mode and has_input/has_output
  // come from that record.
  if (check_names(ctx, opt) != 0) return -1;
  if (dd_check_offsets(ctx) != 0 || dd_crypt_check_devices(ctx) != 0 || dd_check_same_file(ctx) != 0 ||
      dd_check_out_writes(ctx) != 0 || dd_check_image_block(ctx) != 0)
    return -1;
  print_setup(ctx, opt);
  if (ctx->flags.load() & DD_CONV_BAD_READ) {
    // Defaults: skip 128 sectors past a bad read and retry it once.
    ctx->bad_skip_sectors = opt->bad_skip_sectors != 0 ? opt->bad_skip_sectors : 128;
    ctx->bad_retry_count = opt->bad_retry_count != 0 ? opt->bad_retry_count : 1;
    // Zeroed first, so an empty fill string leaves a zero fill.
    memset(ctx->bad_fill, 0, sizeof(ctx->bad_fill));
    if (opt->bad_fill_str[0] != '\0') memcpy(ctx->bad_fill, opt->bad_fill_str, sizeof(ctx->bad_fill));
    LOG_VERB("ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n", ctx->bad_skip_sectors, ctx->bad_fill);
  }
  set_retry(ctx, opt);
  // Only copy runs get buffers. With equal sizes both names point to one buffer, which
  // dd_close_now frees once because it compares them.
  if (ctx->mode == DD_MODE_COPY) {
    if ((ctx->rbuf = page_alloc(static_cast<size_t>(ctx->ibs))) == nullptr) return -1;
    if (ctx->ibs != ctx->obs) {
      // This flag sends dd_copy_block down the gathering path that fills wbuf up to obs before
      // each write.
      ctx->flags |= DD_FLAG_OBS_BUFFER;
      if ((ctx->wbuf = page_alloc(static_cast<size_t>(ctx->obs))) == nullptr) return -1;
    } else {
      ctx->wbuf = ctx->rbuf;
    }
  }
  if (static_cast<uint32_t>(ctx->ibs) > 0x1fffffff)
    DD_ERR_LINE("warning: bs=%u is too large, timeout error may occur\n", static_cast<unsigned>(ctx->ibs));
  if (ctx->flags.load() & DD_STATUS_MD5) {
    ctx->md5 = static_cast<pl_md5_ctx*>(os_calloc(1, sizeof(pl_md5_ctx)));
    if (ctx->md5 == nullptr) return -1;
    pl_md5_init(ctx->md5);
  }
  if (ctx->flags.load() & DD_STATUS_SHA1) {
    ctx->sha1 = static_cast<pl_sha1_ctx*>(os_calloc(1, sizeof(pl_sha1_ctx)));
    if (ctx->sha1 == nullptr) return -1;
    pl_sha1_init(ctx->sha1);
  }
  if (dd_crypt_init(ctx) != 0) return -1;
  // The modes from DIFF_HASH to SYNC get a pool with one thread per CPU.
  if (ctx->mode >= DD_MODE_DIFF_HASH && ctx->mode <= DD_MODE_SYNC) {
    thread_pool_param p{static_cast<int32_t>(os_cpu_num()), "dd_thread_pool", opt->thread_attr};
    if ((ctx->pool = thread_pool_init(&p)) == nullptr) {
      LOG_ERR("thread_pool_init failed\n");
      return -1;
    }
  }
  // Started last so that the worker finds a complete record; any earlier failure leaves nothing
  // running, and dd_close still frees what was made.
  ctx->thread = os_thread_init2("dd_work", dd_work_thread, ctx, 0, opt->thread_attr);
  if (ctx->thread == nullptr) {
    LOG_ERRNO("os_thread_init error: ");
    return -1;
  }
  return 0;
}

}  // namespace

void dd_abandon_output(dd_ctx* ctx) {
  // Only copy runs whose output device advertises BD_CAP_DROPS_UNFINISHED are told to abandon; the
  // ioctl result is ignored.
  if (ctx->mode == DD_MODE_COPY && bd_dev_can(ctx->out_dev, BD_CAP_DROPS_UNFINISHED))
    bd_ioctl(ctx->out_dev, BLOCK_ABANDON, nullptr, 0);
}

int dd_close_dev(bd_dev** dev, const char* show) {
  if (*dev == nullptr) return 0;
  errp_rec err{};
  // The device pointer is cleared even when closing fails, so a second call returns 0 without
  // touching it.
  const int rc = bd_close_err(*dev, &err) == 0 ? 0 : -1;
  if (rc != 0) DD_ERR_LINE("error: closing [%s]: %s\n", show, errp_str(&err));
  *dev = nullptr;
  return rc;
}

dd_ctx* dd_new() {
  void* p = os_calloc(1, sizeof(dd_ctx));
  // Placement new on zeroed memory, matched by the explicit destructor and os_free in dd_close.
  dd_ctx* ctx = p != nullptr ? new (p) dd_ctx{} : nullptr;
  // Paired with the call passing false in dd_close.
  if (ctx != nullptr) dd_err_line_progress(&ctx->progress_printed, true);
  return ctx;
}

// Any set-up failure becomes 1.
int dd_work(dd_ctx* ctx, const dd_opt* opt) { return dd_setup(ctx, opt) == 0 ? 0 : 1; }

int dd_wait_stop(dd_ctx* ctx) {
  void* result = nullptr;
  int ret = os_thread_wait(ctx->thread, -1, &result);
  if (ret != 0) {
    LOG_DBG("os_thread_wait ret=%d\n", ret);
    return 1;  // the run's outcome is unknown: never report success
  }
  // The worker's result travels in the thread's return pointer; 0 or a negative result becomes a
  // nonnegative exit status, so -3 returns 3.
  int retval = static_cast<int>(reinterpret_cast<intptr_t>(result));
  LOG_DBG("os_thread_wait retval=%d\n", retval);
  return -retval;
}

int dd_stop(dd_ctx* ctx) {
  ctx->flags |= DD_FLAG_STOP;
  // Both abort flags are set so that waits on either device end, not only the block loop.
  os_flag_set(&ctx->in_abort, 1);
  os_flag_set(&ctx->out_abort, 1);
  return 0;
}

bool dd_stop_requested(const dd_ctx* ctx) { return (ctx->flags.load() & DD_FLAG_STOP) != 0; }

bool dd_stop_received(dd_ctx* ctx) {
  // A pending exit signal is turned into a stop here, so the next check of the bit sees it.
  if (os_sig_exit_pending()) dd_stop(ctx);
  return dd_stop_requested(ctx);
}

int dd_is_running(dd_ctx* ctx) { return ctx->running.load(); }

int dd_close_now(dd_ctx* ctx) {
  LOG_VERB("==>");
  // Read-ahead and write-behind end before either device is closed; the write-behind result is
  // ignored here.
  dd_read_ahead_end(ctx);
  dd_write_behind_end(ctx, 0);
  dd_close_dev(&ctx->in_dev, ctx->in_show);
  // A device still open here belongs to a run that never reached its end.
  dd_end_progress_line(ctx);
  // Abandoning comes after the progress line ends and before the output closes.
  dd_abandon_output(ctx);
  dd_close_dev(&ctx->out_dev, ctx->out_show);
  if (ctx->wbuf != ctx->rbuf) os_free_align(ctx->wbuf);
  os_free_align(ctx->rbuf);
  ctx->wbuf = ctx->rbuf = nullptr;
  // The pool's tasks tell the diff record of their end: it goes after them.
  if (ctx->pool != nullptr) thread_ctx_exit(ctx->pool);
  ctx->pool = nullptr;
  dd_diff_free(ctx);
  os_free(ctx->hash);
  os_free(ctx->bcount);
  ctx->hash = nullptr;
  ctx->bcount = nullptr;
  os_free(ctx->clear);
  ctx->clear = nullptr;
  os_free(ctx->md5);
  os_free(ctx->sha1);
  ctx->md5 = nullptr;
  ctx->sha1 = nullptr;
  dd_crypt_exit(ctx);
  os_free(ctx->in_show);
  os_free(ctx->out_show);
  ctx->in_show = ctx->out_show = nullptr;
  LOG_VERB("<==");
  return 0;
}

int dd_close(dd_ctx* ctx) {
  if (ctx == nullptr) return 0;
  LOG_VERB("==>");
  // The devices' waits and jobs end too, within the time given below.
  dd_stop(ctx);
  if (ctx->thread != nullptr) {
    LOG_VERB("for_wait==>\n");
    // At most ten waits of 100 ms, about one second, for the worker to clear running.
    for (int i = 0; i < 10 && ctx->running.load() == 1; i++) os_msleep(100);
    if (ctx->running.load() == 1) {
      LOG_DBG("wait thread exit timeout\n");
      os_thread_kill(ctx->thread);
    }
    os_thread_exit(ctx->thread);
    ctx->thread = nullptr;
  }
  dd_close_now(ctx);
  dd_err_line_progress(&ctx->progress_printed, false);
  // The destructor runs before the raw memory is freed, mirroring dd_new.
  ctx->~dd_ctx();
  os_free(ctx);
  LOG_VERB("<==");
  return 0;
}

// bd_init itself runs once per process.
int dd_block_init() { return bd_init(); }

// The counterpart of dd_block_init, for process shutdown.
int dd_block_exit() { return bd_exit(); }

// The diff record: set-up, the open step of the hash-based modes, the
// verdict and the small pieces the report and the progress line use.
#define LOG_TAG "dd_a"
#include "libdd/dd_diff.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_hash.h"

namespace {

// Each whole-stream digest and its per-piece form.
constexpr uint32_t kPieceOf[][2] = {
    {HASH_MD5, HASH_PMD5},       {HASH_SHA1, HASH_PSHA1}, {HASH_SHA256, HASH_PSHA256},
    {HASH_SHA512, HASH_PSHA512}, {HASH_SM3, HASH_PSM3},   {HASH_XXH3, HASH_PXXH3},
};

// Room for one range's piece-digest list: every per-piece algorithm could
// be on, each piece needs its hex digest and a separator, each line its word.
size_t list_room(int32_t pieces) {
  size_t per_piece = 0;
  for (const auto& p : kPieceOf) per_piece += 2 * static_cast<size_t>(file_hash_digest_size(p[1])) + 1;
  return static_cast<size_t>(pieces) * per_piece + 6 * 16 + 1;
}

// Adapts bd_pread to the chain's read callback: the chain hands back the device as its opaque
// pointer, and the item argument is not used.
ssize_t chain_pread(void* dev, void* buf, size_t len, file_chain_item*, int64_t offset) {
  return bd_pread(static_cast<bd_dev*>(dev), buf, len, offset);
}

ssize_t chain_pwrite(void* dev, const void* buf, size_t len, file_chain_item*, int64_t offset) {
  // The block layer enciphers in place for a device with a sector cipher;
  // the item's data is not used after it was written.
  return bd_pwrite(static_cast<bd_dev*>(dev), const_cast<void*>(buf), len, offset);
}

// Sets up the chain for this run's devices. It is two-sided only in mode DIFF_HASH, and each step
// takes the given ibs. user points back to the run so that dd_chain_progress and dd_chain_error
// can find it. chain_ready is set only once file_chain_init succeeds, so dd_diff_free clears and
// exits only a chain that was set up.
int make_chain(dd_ctx* ctx, dd_diff_rec* d) {
  file_chain_ctx& c = d->chain;
  c.two_sided = ctx->mode == DD_MODE_DIFF_HASH;
  c.pread = chain_pread;
  c.pwrite = chain_pwrite;
  c.cpread = bd_cpread;
  c.cpwrite = bd_cpwrite;
  c.progress = dd_chain_progress;
  c.error = dd_chain_error;
  c.user = ctx;
  c.bsize = d->step_size;
  if (file_chain_init(&c) != 0) return -1;
  d->chain_ready = 1;
  return 0;
}

// The algorithm masks both devices serve decide the automatic choice.
int choose_algo(dd_ctx* ctx, dd_diff_rec* d) {
  // Asks each device which algorithms it serves; a failed ioctl ends the set-up at that device.
  uint64_t masks[2] = {0, 0};
  bd_dev* devs[2] = {ctx->in_dev, ctx->out_dev};
  const char* shows[2] = {ctx->in_show, ctx->out_show};
  for (int i = 0; i < 2; i++) {
    if (bd_ioctl(devs[i], BLOCK_GET_HASH_ALGO, &masks[i], sizeof(masks[i])) < 0)
      return dd_setup_failed(ctx, "bd_ioctl BLOCK_GET_HASH_ALGO", shows[i], devs[i]);
  }
  // xxh3 only when both masks hold it; in every other case it falls back to md5, whether or not
  // both devices serve md5.
  d->hash_algo = (masks[0] & masks[1] & HASH_PXXH3) != 0 ? HASH_PXXH3 : HASH_PMD5;
  if ((ctx->flags.load() & DD_STATUS_NONE) == 0)
    fprintf(stderr, "real_hash_mode=%s\n", d->hash_algo == HASH_PXXH3 ? "xxh3_128" : "md5");
  return 0;
}

// Starts one device's hash job. The bs_get call with no buffer only checks that the lists can be
// had. Its failure is shown but is not fatal, unless a stop was asked for, which gives
// DD_ERR_STOP.
int init_hash(dd_ctx* ctx, bd_dev* dev, const char* show, const bd_hash_param* param) {
  if (bd_hash_init(dev, param) != 0) return dd_setup_failed(ctx, "bd_hash_init", show, dev);
  // Only told: the steps fetch the lists again.
  if (bd_hash_bs_get(dev, nullptr, 0) < 0) {
    if (dd_stop_requested(ctx)) return DD_ERR_STOP;
    DD_ERR_LINE("bd_hash_bs_get [%s] error: %s\n", show, bd_get_last_error(dev));
  }
  return 0;
}

}  // namespace

// Maps each whole-stream bit or per-piece bit onto its per-piece bit. For example,
// HASH_SHA1|HASH_PMD5 gives HASH_PSHA1|HASH_PMD5. Bits outside the table are dropped.
uint32_t dd_diff_piece_algos(uint32_t flags) {
  uint32_t out = 0;
  for (const auto& p : kPieceOf)
    if (flags & (p[0] | p[1])) out |= p[1];
  return out;
}

// first marks where this call's entries begin: the first line emplaces them, and each later line
// appends ",digest" to entry first+i. For example, "md5 a|b\nsha1 c|d" with expect 2 appends "a,c"
// and "b,d". The word before the first space is skipped, and empty lines are ignored.
bool dd_diff_split_plist(const char* list, size_t expect, std::vector<std::string>* out) {
  const size_t first = out->size();
  std::string_view rest(list);
  bool any_line = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    size_t blank = line.find(' ');
    // A line with no space, an empty digest, or more or fewer than expect digests makes the call
    // return false. The entries already appended stay in out.
    if (blank == std::string_view::npos) return false;
    std::string_view digests = line.substr(blank + 1);
    size_t i = 0;
    while (true) {
      size_t bar = digests.find('|');
      std::string_view one = digests.substr(0, bar);
      if (one.empty() || i >= expect) return false;
      if (!any_line) {
        out->emplace_back(one);
      } else {
        (*out)[first + i].push_back(',');
        (*out)[first + i].append(one);
      }
      i++;
      if (bar == std::string_view::npos) break;
      digests = digests.substr(bar + 1);
    }
    if (i != expect) return false;
    any_line = true;
  }
  // A list with no line at all is false as well.
  return any_line;
}

size_t dd_diff_mark_pieces(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t n,
                           std::vector<uint8_t>* differ) {
  // Lists of any other length cannot be matched by position, so every piece counts as differing
  // and n is returned.
  const bool matched = a.size() == n && b.size() == n;
  differ->assign(n, matched ? 0 : 1);
  if (!matched) return n;
  size_t count = 0;
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) {
      (*differ)[i] = 1;
      count++;
    }
  }
  return count;
}

// For example, 3 differences in 200 compared give 1.5. Nothing compared gives 0 rather than a
// division by zero.
double dd_diff_percent(int64_t count, int64_t compared) {
  if (compared <= 0) return 0.0;
  return static_cast<double>(count) / static_cast<double>(compared) * 100.0;
}

int dd_diff_new(dd_ctx* ctx, const dd_opt* opt) {
  // For modes other than DIFF_BIN, mbs must be above zero and divide ibs. dd_step_bytes then
  // derives the run's ibs from mbs and bs_count, and obs follows it. step_size below keeps the
  // given ibs instead.
  if (ctx->mode != DD_MODE_DIFF_BIN) {
    if (opt->mbs == 0) {
      DD_ERR_LINE("error: mbs=0: hash_bs must > 0\n");
      return -1;
    }
    if (opt->ibs % opt->mbs != 0) {
      DD_ERR_LINE("error: ibs=%d mbs=%d: hash_bs=%d bs/hash_bs Must be a multiple\n", opt->ibs, opt->mbs,
                  opt->mbs);
      return -1;
    }
    const char* note = ctx->mode == DD_MODE_SYNC
                           ? "sync_mode sets bs_count=1024 and mbs=65536 unless words after it give them"
                           : "diff_mode sets bs_count=1024 and mbs=65536 unless words after it give them";
    if (dd_step_bytes("mbs", opt->mbs, opt->bs_count, note, &ctx->ibs) != 0) return -1;
    ctx->obs = ctx->ibs;
  }
  // calloc followed by placement new, so that the atomics, the mutex and the vectors are
  // constructed. dd_diff_free runs the destructor before os_free. ctx->diff is set at once, so the
  // record stays reachable from the run whatever fails after this point.
  void* mem = os_calloc(1, sizeof(dd_diff_rec));
  if (mem == nullptr) return -1;
  auto* d = new (mem) dd_diff_rec{};
  ctx->diff = d;
  d->diff_unit = opt->diff_unit;
  d->diff_max_count = opt->diff_max_count;
  d->bs_count = opt->bs_count;
  d->step_size = opt->ibs;
  d->hash_algo = dd_diff_piece_algos(static_cast<uint32_t>(opt->hash_flags));
  d->hash_bs = opt->mbs;
  d->use_thread_pool = (opt->flags & DD_CONV_CAL_ONE_TASK) == 0;
  d->force_local = (opt->flags & DD_CONV_CAL_FORCE_LOCAL) != 0;
  // Sync records nothing, but a recorder keeps the code paths alike.
  int32_t unit = ctx->mode == DD_MODE_SYNC ? MDIFF_BYTE_MODE : opt->diff_unit;
  d->recorder = mem_diff_new(unit, opt->diff_max_count);
  if (d->recorder == nullptr) return -1;
  // Block records are kept only in DIFF_HASH with MDIFF_BS_MODE.
  const bool block_records = ctx->mode == DD_MODE_DIFF_HASH && (opt->diff_unit & MDIFF_BS_MODE) != 0;
  if (dd_diff_ring_new(d, block_records, opt->thread_attr) != 0) {
    DD_ERR_LINE("malloc [%u] fail\n", 2 * static_cast<unsigned>(d->piece));
    return -1;
  }
  bd_hash_param* params[2] = {&d->hash_in, &d->hash_out};
  for (int i = 0; i < 2; i++) {
    dd_diff_task& t = d->task[i];
    t.ctx = ctx;
    t.side = i;
    t.hash = params[i];
  }
  if (ctx->mode != DD_MODE_DIFF_BIN) {
    // Both sides hash with the same settings. When hash_algo is still 0, dd_diff_open copies the
    // chosen algorithm into both later.
    for (bd_hash_param* p : params) {
      p->algo = d->hash_algo;
      p->bs = static_cast<uint32_t>(opt->mbs);
      p->use_thread_pool = d->use_thread_pool;
      p->force_local = d->force_local;
    }
    // At least one piece's room is kept, even when bs_count is 0 or negative.
    int32_t pieces = opt->bs_count > 0 ? opt->bs_count : 1;
    for (dd_diff_task& t : d->task) {
      t.list_size = list_room(pieces);
      t.list = static_cast<char*>(os_malloc(t.list_size));
      if (t.list == nullptr) return -1;
    }
    if (make_chain(ctx, d) != 0) return -1;
  }
  // Every diff mode compares two devices, so both are marked present.
  ctx->has_input = ctx->has_output = 1;
  return 0;
}

void dd_diff_free(dd_ctx* ctx) {
  dd_diff_rec* d = ctx->diff;
  if (d == nullptr) return;
  // Clears and exits the chain only if file_chain_init succeeded. ctx->diff is nulled at the end,
  // so a second call returns at once.
  if (d->chain_ready) {
    file_chain_clear(&d->chain);
    file_chain_exit(&d->chain);
  }
  mem_diff_free(d->recorder);
  dd_diff_ring_free(d);
  for (dd_diff_task& t : d->task) os_free(t.list);
  d->~dd_diff_rec();
  os_free(d);
  ctx->diff = nullptr;
}

int dd_diff_open(dd_ctx* ctx) {
  dd_diff_rec* d = ctx->diff;
  if (d == nullptr || ctx->in_dev == nullptr || ctx->out_dev == nullptr) return DD_ERR_FAIL;
  const int in_chain = bd_chain_supported(ctx->in_dev);
  const int out_chain = bd_chain_supported(ctx->out_dev);
  // A diff reads both devices with the chain's one read mode.
  d->chain.cpread_ok = ctx->mode == DD_MODE_DIFF_HASH ? (in_chain && out_chain) : in_chain;
  d->chain.cpwrite_ok = static_cast<uint8_t>(out_chain);
  // Chained requests save exchanges with a server; a local device reads
  // the pieces faster straight into the ring.
  const bool on_server = bd_jobs_on_server(ctx->in_dev) || bd_jobs_on_server(ctx->out_dev);
  // The chain is used only when a device's jobs run on a server and the chain can read, or, in
  // sync mode, can write.
  const bool chain_ok = d->chain.cpread_ok || (ctx->mode == DD_MODE_SYNC && d->chain.cpwrite_ok);
  d->use_chain = on_server && chain_ok;
  // No hash_mode word was given: the algorithm is chosen from what both devices serve. The input's
  // job starts before the output's, and an input failure skips the output.
  if (d->hash_algo == 0) {
    if (int r = choose_algo(ctx, d); r != 0) return r;
    d->hash_in.algo = d->hash_out.algo = d->hash_algo;
  }
  if (int r = init_hash(ctx, ctx->in_dev, ctx->in_show, &d->hash_in); r != 0) return r;
  return init_hash(ctx, ctx->out_dev, ctx->out_show, &d->hash_out);
}

void dd_diff_len_differs(dd_diff_rec* d, int32_t side, int64_t len) {
  // The length status is set only while nothing has been recorded, so a difference already found
  // keeps its status.
  if (d->recorder != nullptr && mem_diff_get_status(d->recorder) == MDIFF_NONE)
    mem_diff_set_status(d->recorder, MDIFF_LEN_DIFF);
  d->len_differs = 1;
  d->short_side = side;
  d->short_len = len;
}

void dd_diff_sizes_differ(dd_ctx* ctx) {
  if (ctx->diff == nullptr) return;
  // The shorter side ends the diff. For example, in_size 100 and out_size 200 give DD_DIFF_SIDE_IN
  // with len 100. Equal sizes name the output side.
  const bool in_short = ctx->in_size < ctx->out_size;
  dd_diff_len_differs(ctx->diff, in_short ? DD_DIFF_SIDE_IN : DD_DIFF_SIDE_OUT,
                      in_short ? ctx->in_size : ctx->out_size);
}

int dd_diff_verdict(dd_ctx* ctx) {
  // A missing record or recorder is DD_ERR_FAIL. Any recorded status other than none or length is
  // a content difference, DD_ERR_DIFF.
  if (ctx->diff == nullptr || ctx->diff->recorder == nullptr) return DD_ERR_FAIL;
  switch (mem_diff_get_status(ctx->diff->recorder)) {
    case MDIFF_NONE:
      return 0;
    case MDIFF_LEN_DIFF:
      return DD_ERR_DIFF_SIZE;
    default:
      return DD_ERR_DIFF;
  }
}

int64_t dd_sync_bytes(dd_ctx* ctx) { return ctx->sync_bytes.load(); }

void dd_diff_progress_text(dd_ctx* ctx, char* out, size_t size) {
  if (size == 0) return;
  // The text is emptied first, so DIFF_BIN, or a run without a diff record, shows nothing.
  // DIFF_HASH shows a count only once its recorder exists.
  out[0] = '\0';
  dd_diff_rec* d = ctx->diff;
  if (d == nullptr) return;
  if (ctx->mode == DD_MODE_DIFF_HASH && d->recorder != nullptr) {
    int64_t n = mem_diff_get_count(d->recorder);
    str_sprintf_s(out, size, " diff_count=%lli (%s)", static_cast<long long>(n),
                  str_fmt_size_static(static_cast<uint64_t>(n), 0));
  } else if (ctx->mode == DD_MODE_SYNC) {
    int64_t n = ctx->sync_bytes.load();
    str_sprintf_s(out, size, " sync_bytes=%lli (%s)", static_cast<long long>(n),
                  str_fmt_size_static(static_cast<uint64_t>(n), 0));
  }
}

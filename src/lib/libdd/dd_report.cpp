#define LOG_TAG "dd_a"
#include <cstdio>
#include <cstring>

#include "libblock/bd_job.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

// Where each digest lives in the hash record, and its line.
struct digest_slot {
  uint32_t bit;
  int offset;
  int size;
  const char* line;
};
const digest_slot kSlots[] = {
    {HASH_MD5, 0, 16, "MD5: %s\n"},         {HASH_PMD5, 16, 16, "PMD5: %s\n"},
    {HASH_SHA1, 32, 20, "SHA1: %s\n"},      {HASH_PSHA1, 52, 20, "PSHA1: %s\n"},
    {HASH_SHA256, 72, 32, "SHA256: %s\n"},  {HASH_PSHA256, 104, 32, "PSHA256: %s\n"},
    {HASH_SM3, 136, 32, "SM3: %s\n"},       {HASH_PSM3, 168, 32, "PSM3: %s\n"},
    {HASH_XXH3, 200, 16, "XXH3: %s\n"},     {HASH_PXXH3, 216, 16, "PXXH3: %s\n"},
    {HASH_SHA512, 232, 64, "SHA512: %s\n"}, {HASH_PSHA512, 296, 64, "PSHA512: %s\n"},
};
const uint32_t kFetchOrder[] = {HASH_MD5,  HASH_SHA1,  HASH_SHA256,  HASH_SHA512,  HASH_SM3,  HASH_XXH3,
                                HASH_PMD5, HASH_PSHA1, HASH_PSHA256, HASH_PSHA512, HASH_PSM3, HASH_PXXH3};
const uint32_t kPrintOrder[] = {HASH_MD5,    HASH_PMD5,    HASH_XXH3, HASH_PXXH3, HASH_SHA1,   HASH_PSHA1,
                                HASH_SHA256, HASH_PSHA256, HASH_SM3,  HASH_PSM3,  HASH_SHA512, HASH_PSHA512};

const digest_slot* slot_of(uint32_t bit) {
  for (const auto& s : kSlots)
    if (s.bit == bit) return &s;
  return nullptr;
}

void hex(const uint8_t* d, int n, char* out) {
  for (int i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
}

// Progress line state: one line at a time for the whole process.
int64_t g_last_ms = 0;
int64_t g_last_bytes = 0;
bool g_started = false;
int g_last_len = 0;

const char* mode_word(int mode) {
  switch (mode) {
    case DD_MODE_CLEAR:
      return "clear";
    case DD_MODE_HASH:
      return "hash";
    case DD_MODE_BCOUNT:
      return "bcount";
    case DD_MODE_DIFF_HASH:
      return "diff_hash";
    case DD_MODE_DIFF_BIN:
      return "diff_bin";
    default:
      return "copied";
  }
}

}  // namespace

int dd_print_progress(dd_ctx* ctx, int64_t count, int64_t bad_offset, int sleep_secs) {
  if (ctx->flags.load() & DD_STATUS_NOXFER) return -1;
  int64_t now = static_cast<int64_t>(os_time_ms());
  int64_t bytes = ctx->bytes.load();
  if (!g_started) {
    g_started = true;
    g_last_ms = now;
    g_last_bytes = bytes;
    return 0;
  }
  if (now - g_last_ms < 1000) return 0;
  double secs = static_cast<double>(now - g_last_ms) / 1000.0;
  if (secs == 0) secs = 0.001;
  double speed = static_cast<double>(bytes - g_last_bytes) / secs;
  g_last_ms = now;
  g_last_bytes = bytes;
  char line[128], spd[16];
  str_fmt_speed(speed, spd, sizeof(spd));
  // The diff and sync tails format sizes too: this text needs its own buffer.
  char size[32];
  str_fmt_size(static_cast<uint64_t>(bytes), 0, size, sizeof(size));
  long long b = bytes;
  if (sleep_secs >= 0) {
    str_sprintf_s(line, sizeof(line), "%s%lli bytes (%s), SLEEP %dS", "\r", b, size, sleep_secs);
  } else if (bad_offset >= 0) {
    str_sprintf_s(line, sizeof(line), "%s%lli bytes (%s), bad_sector_offset=%lli", "\r", b, size,
                  static_cast<long long>(bad_offset));
  } else if (count == -1) {
    str_sprintf_s(line, sizeof(line), "%s%lli bytes (%s), %s", "\r", b, size, spd);
  } else {
    int64_t rec_in = ctx->rec_in_full + ctx->rec_in_part;
    double left = speed > 0 ? static_cast<double>(count - rec_in) * ctx->rec_ibs / speed : 0;
    char dur[64] = "";
    str_fmt_duration(left, dur, sizeof(dur));
    int64_t pct = 0;
    if (ctx->flags.load() & DD_CONV_RESUME) {
      pct = ctx->all_count > 0 ? (ctx->off_count + rec_in) * 100 / ctx->all_count : 0;
    } else {
      pct = count > 0 ? rec_in * 100 / count : 0;
    }
    char tail[64];
    dd_diff_progress_text(ctx, tail, sizeof(tail));
    str_sprintf_s(line, sizeof(line), "%s%lli bytes (%s), %s, %s, %d%%%s", "\r", b, size, spd, dur,
                  static_cast<int>(pct), tail);
  }
  int len = static_cast<int>(strlen(line));
  fprintf(stderr, "%s%*s", line, len < g_last_len ? g_last_len - len : 0, "");
  fflush(stderr);
  g_last_len = len;
  ctx->progress_printed = 1;
  return 0;
}

int dd_hash_fetch(dd_ctx* ctx) {
  dd_hash_rec* h = ctx->hash;
  if (h == nullptr) return -1;
  for (uint32_t bit : kFetchOrder) {
    const digest_slot* s = slot_of(bit);
    if ((h->param.algo & bit) && bd_hash_get(ctx->in_dev, bit, h->digests + s->offset, s->size) < 0) return -1;
  }
  return 0;
}

int dd_hash_print(dd_ctx* ctx) {
  dd_hash_rec* h = ctx->hash;
  if (h == nullptr) return -1;
  for (uint32_t bit : kPrintOrder) {
    const digest_slot* s = slot_of(bit);
    if ((h->param.algo & bit) == 0) continue;
    char text[2 * 64 + 1];
    hex(h->digests + s->offset, s->size, text);
    os_color_fprintf(stdout, DD_COLOUR_RESULT, s->line, text);
  }
  if (h->param.algo & HASH_SHA256) {
    char text[2 * 32 + 1];
    hex(h->digests + slot_of(HASH_SHA256)->offset, 32, text);
    os_color_fprintf(stdout, DD_COLOUR_RESULT, "%s%s\n", ZQ_SCAN_URL, text);
  }
  fflush(stdout);
  return 0;
}

namespace {

bool quiet(const dd_ctx* ctx) { return (ctx->flags.load() & DD_STATUS_NONE) != 0; }

// The time, rate and bad-sector texts of the bytes line. The interim report
// makes them on the signal thread while the worker may make its own: every
// text of these lines has a buffer of its own.
struct rate_text {
  char spd[16] = "";
  char dur[64] = "";
  char bad[96] = "";
};

rate_text rate_of(dd_ctx* ctx, int64_t bytes) {
  rate_text t;
  double secs = static_cast<double>(static_cast<int64_t>(os_time_ms()) - ctx->start_ms) / 1000.0;
  if (secs == 0) secs = 0.001;
  str_fmt_speed(static_cast<double>(bytes) / secs, t.spd, sizeof(t.spd));
  str_fmt_duration(secs, t.dur, sizeof(t.dur));
  const int64_t bad = ctx->bad_bytes.load();
  char size[32];
  if ((ctx->flags.load() & DD_CONV_BAD_READ) || bad > 0)
    str_sprintf_s(t.bad, sizeof(t.bad), "bad_bytes: %lli (%s), ", static_cast<long long>(bad),
                  str_fmt_size(static_cast<uint64_t>(bad), 0, size, sizeof(size)));
  return t;
}

void records_lines(dd_ctx* ctx) {
  if (ctx->mode != DD_MODE_COPY) return;
  fprintf(stderr, "%lli+%lli records in\n%lli+%lli records out\n",
          static_cast<long long>(ctx->rec_in_full.load()), static_cast<long long>(ctx->rec_in_part.load()),
          static_cast<long long>(ctx->rec_out_full.load()), static_cast<long long>(ctx->rec_out_part.load()));
}

// The closing count of the run: the sync summary, or the bytes line.
void count_line(dd_ctx* ctx, int64_t bytes) {
  const rate_text t = rate_of(ctx, bytes);
  char size[32];
  str_fmt_size(static_cast<uint64_t>(bytes), 0, size, sizeof(size));
  if (ctx->mode == DD_MODE_SYNC) {
    int64_t synced = dd_sync_bytes(ctx);
    char ssize[32];
    str_fmt_size(static_cast<uint64_t>(synced), 0, ssize, sizeof(ssize));
    fprintf(stderr, "Check %llu (%s) Sync %llu (%s) Bytes, %s[%s], %s\n", static_cast<unsigned long long>(bytes),
            size, static_cast<unsigned long long>(synced), ssize, t.bad, t.dur, t.spd);
    return;
  }
  int colour = ctx->bad_bytes.load() > 0 ? DD_COLOUR_ERR : 0;
  os_color_fprintf(stderr, colour, "%llu bytes (%s) %s, %s[%s], %s\n", static_cast<unsigned long long>(bytes),
                   size, mode_word(ctx->mode), t.bad, t.dur, t.spd);
}

// status=md5 and status=sha1: the digests of the data written so far.
void status_digests(dd_ctx* ctx) {
  uint32_t flags = ctx->flags.load();
  // Digests of the written data must not land in the data itself.
  FILE* digest_out = ctx->out_show != nullptr && strcmp(ctx->out_show, "/dev/stdout") == 0 && ctx->mode == DD_MODE_COPY ? stderr : stdout;
  char text[2 * 20 + 1];
  uint8_t d[20];
  if ((flags & DD_STATUS_MD5) && ctx->md5 != nullptr) {
    pl_md5_ctx c = *ctx->md5;
    pl_md5_final(&c, d);
    hex(d, 16, text);
    os_color_fprintf(digest_out, DD_COLOUR_RESULT, "MD5: %s\n", text);
  }
  if ((flags & DD_STATUS_SHA1) && ctx->sha1 != nullptr) {
    pl_sha1_ctx c = *ctx->sha1;
    pl_sha1_final(&c, d);
    hex(d, 20, text);
    os_color_fprintf(digest_out, DD_COLOUR_RESULT, "SHA1: %s\n", text);
  }
  fflush(stdout);
}

}  // namespace

// status=none keeps the results the run is made for (digests, the byte-value
// table, the diff verdict) and its errors; the counts and rates go.
int dd_print_report(dd_ctx* ctx, int result) {
  int64_t bytes = ctx->bytes.load();
  // A failure before the first byte has nothing to report; a stop always
  // says where the run stood, also when its first write never finished.
  if (result != 0 && result != DD_ERR_DIFF && result != DD_ERR_END && result != DD_ERR_STOP && bytes == 0)
    return 0;
  const bool counts = !quiet(ctx);
  if (counts && ctx->progress_printed) fprintf(stderr, "\n");
  status_digests(ctx);
  if (counts) records_lines(ctx);
  // An unfinished image holds less than its source: a digest of it would
  // pass for the source's, as one of a damaged image would.
  if (ctx->mode == DD_MODE_HASH && result == 0 && !ctx->in_unfinished) dd_hash_print(ctx);
  if (ctx->mode == DD_MODE_BCOUNT && ctx->bcount != nullptr) {
    char* table = file_bcount_str_2_table(ctx->bcount->param.state);
    if (table != nullptr) fprintf(stderr, "%s\n", table);
    os_free(table);
  }
  if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN) dd_diff_report(ctx, result);
  if (ctx->mode == DD_MODE_SYNC) {
    if (counts) count_line(ctx, bytes);
    return 0;
  }
  int64_t need = ctx->need_bytes.load();
  int64_t consumed = ctx->in_bytes.load();
  if (ctx->mode == DD_MODE_COPY && result == 0 && need >= 0 && need != consumed)
    DD_ERR_LINE("error: the input [%s] ended early: %llu of the %llu bytes to copy were not read\n",
                ctx->in_show, static_cast<unsigned long long>(need - consumed),
                static_cast<unsigned long long>(need));
  if (counts) count_line(ctx, bytes);
  return 0;
}

// Mid-run nothing is final: digests, the byte-value table and the diff
// verdict would be of part of the data, so only the counts are shown. Runs
// on the signal thread beside the worker, which frees the run's parts as it
// ends: it reads only fields of the run record itself (counters, and what
// the set-up wrote before the worker started), never a part the worker
// frees. The caller keeps the record itself alive.
int dd_print_interim(dd_ctx* ctx) {
  // The set-up's fields are seen once the worker has said it runs.
  if (!ctx->running.load() || quiet(ctx)) return 0;
  if (ctx->progress_printed) fprintf(stderr, "\n");
  records_lines(ctx);
  count_line(ctx, ctx->bytes.load());
  return 0;
}

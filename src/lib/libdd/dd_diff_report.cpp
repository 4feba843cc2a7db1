// The diff report: the verdict line, the recorded differences and their
// share of what was compared.
#define LOG_TAG "dd_a"
#include <cstdio>

#include "libdd/dd_ctx.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_num.h"

namespace {

void print_records(const dd_diff_rec* d) {
  mem_diff* rec = d->recorder;
  const bool bs = (rec->flag & MDIFF_BS_MODE) != 0;
  os_color_fprintf(stdout, DD_COLOUR_RESULT, "Offsets:\n");
  // The interim report may run while the worker still records.
  lbuf* list = mem_diff_get_list(rec);
  lbuf_lock(list);
  lbuf_iter it;
  lbuf_iter_init(list, &it);
  for (void* p = lbuf_iter_next(&it); p != nullptr; p = lbuf_iter_next(&it)) {
    if (bs) {
      os_color_fprintf(stdout, DD_COLOUR_RESULT, "0x%llx\n",
                       static_cast<unsigned long long>(static_cast<mem_diff_bs_rec*>(p)->offset));
    } else {
      const auto* r = static_cast<mem_diff_byte_rec*>(p);
      os_color_fprintf(stdout, DD_COLOUR_RESULT, "0x%llx:\t %02x %02x\n",
                       static_cast<unsigned long long>(r->offset), r->a, r->b);
    }
  }
  lbuf_unlock(list);
  if (mem_diff_get_status(rec) == MDIFF_LIMIT) return;
  const int64_t count = mem_diff_get_count(rec);
  const double pct = dd_diff_percent(count, bs ? d->pieces_compared : d->bytes_compared);
  os_color_fprintf(stdout, DD_COLOUR_RESULT, "%d Show, %lli (%s) difference(s) found, %0.3f%%\n",
                   static_cast<int>(mem_diff_get_list_count(rec)), static_cast<long long>(count),
                   str_fmt_size_static(static_cast<uint64_t>(count), 0), pct);
}

}  // namespace

int dd_diff_report(dd_ctx* ctx, int result) {
  dd_diff_rec* d = ctx->diff;
  if (d == nullptr || d->recorder == nullptr) return DD_ERR_FAIL;
  const int verdict = dd_diff_verdict(ctx);
  const int32_t status = mem_diff_get_status(d->recorder);
  // A run that failed or was stopped has not compared everything: an empty
  // record then proves no sameness, so none is claimed.
  const bool finished = result == 0 || result == DD_ERR_DIFF || result == DD_ERR_DIFF_SIZE;
  if (status == MDIFF_NONE) {
    if (finished) os_color_fprintf(stdout, DD_COLOUR_RESULT, "diff_same=[YES]\n");
  } else if (status == MDIFF_LEN_DIFF) {
    os_color_fprintf(stdout, DD_COLOUR_RESULT, "diff_same=[Unequal length]\n");
  } else {
    os_color_fprintf(stdout, DD_COLOUR_RESULT, "diff_same=[NO not same!!!]\n");
  }
  if (mem_diff_get_list_count(d->recorder) > 0) print_records(d);
  // The verdict line tells of the differences; that the lengths differ as
  // well must not go unsaid.
  if (d->len_differs && status != MDIFF_NONE && status != MDIFF_LEN_DIFF)
    os_color_fprintf(stdout, DD_COLOUR_RESULT, "Unequal length: EOF on [%s] after byte %lli\n",
                     d->short_side == DD_DIFF_SIDE_IN ? ctx->in_show : ctx->out_show,
                     static_cast<long long>(d->short_len));
  fflush(stdout);
  return dd_stop_requested(ctx) ? DD_ERR_STOP : verdict;
}

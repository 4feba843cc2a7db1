// Counters text, byte table and statistics of byte counting.
#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_bcount.h"

namespace {

// The 256 values of a counters text; false unless there are exactly 256.
bool parse_counters(const char* text, uint64_t counters[256]) {
  // A null text fails at once. The text is split on commas and each field is converted with
  // str_ato64x, the reverse of the hex list that file_bcount_get_ctx writes. With 255 or 257
  // fields nothing is stored into counters.
  if (text == nullptr) return false;
  str_vector v;
  str_vector_init(&v, 0);
  str_split(text, ",", &v);
  const bool ok = v.len == 256;
  if (ok) {
    for (int i = 0; i < 256; i++) counters[i] = str_ato64x(v.items[i]);
  }
  str_vector_destroy(&v);
  return ok;
}

// Percentages are of total, and every one is 0.0 when total is 0. pct_max_nonzero skips byte value
// 0: with counters[0] = 50, counters[65] = 50 and total 100, pct_min is 0 and pct_max and
// pct_max_nonzero are both 50.
void fill_stat(const uint64_t counters[256], uint64_t total, file_bcount_stat* st) {
  memcpy(st->counters, counters, sizeof(st->counters));
  st->total = total;
  for (int v = 0; v < 256; v++) st->pct[v] = total > 0 ? static_cast<double>(counters[v]) / total * 100 : 0.0;
  st->pct_min = *std::min_element(st->pct, st->pct + 256);
  st->pct_max = *std::max_element(st->pct, st->pct + 256);
  st->pct_max_nonzero = *std::max_element(st->pct + 1, st->pct + 256);
}

}  // namespace

// Writes each of the 256 counters in hex followed by a comma, then drops the last comma, so
// all-zero counters give "0,0,...,0": 511 characters plus the terminator.
int file_bcount_get_ctx(file_bcount_ctx* ctx, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  for (int v = 0; v < 256; v++) strcat_printf(out, size, "%llx,", (unsigned long long)ctx->counters[v]);
  const size_t n = strlen(out);
  if (n > 0 && out[n - 1] == ',') out[n - 1] = '\0';
  return 0;
}

// Builds a header and one tab-separated line per byte value. On any failed print the buffer is
// freed and null returned; otherwise the caller gets the detached text. Byte 65 counted 3 times
// out of 12 gives 41, 65, A, 3 and 25.00%, and values outside 32..126 show '.' as the character.
char* file_bcount_table(const uint64_t counters[256], uint64_t total) {
  str_buf* b = str_buf_new();
  if (b == nullptr) return nullptr;
  int ok = str_buf_printf(b, "Hex\tDec\tChr\tNo\t%%\n") >= 0;
  for (int v = 0; v < 256 && ok; v++) {
    const double pct = total > 0 ? static_cast<double>(counters[v]) / total * 100 : 0.0;
    ok = str_buf_printf(b, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", v, v, v >= 32 && v <= 126 ? v : '.',
                        (unsigned long long)counters[v], pct) >= 0;
  }
  if (ok) return str_buf_detach(b);
  str_buf_free(b);
  return nullptr;
}

char* file_bcount_str_2_table(const char* text) {
  uint64_t counters[256];
  if (!parse_counters(text, counters)) return nullptr;
  uint64_t total = 0;
  for (uint64_t c : counters) total += c;
  return file_bcount_table(counters, total);
}

int file_bcount_str_2_stat(const char* text, file_bcount_stat* st) {
  uint64_t counters[256];
  if (!parse_counters(text, counters)) return -1;
  uint64_t total = 0;
  for (uint64_t c : counters) total += c;
  fill_stat(counters, total, st);
  return 0;
}

// The file is fed to the counter in chunk-sized pieces at increasing offsets, the last one
// shortened: size 10 with chunk 4 gives (0,4), (4,4), (8,2). The statistics use the file size as
// total and are filled only when every piece succeeded; an empty file leaves every percentage 0.
int file_bcount_file_stat(const char* path, int32_t chunk, file_bcount_stat* st) {
  if (chunk <= 0) return -1;
  os_file* f = os_file_open(path, OS_FILE_RDONLY);
  if (f == nullptr) return -1;
  const int64_t size = os_file_size(f);
  errp_rec errp{};
  file_bcount_param p{};
  p.user = f;
  p.bs = chunk;
  file_bcount_ctx* ctx = size >= 0 ? file_bcount_open(&p, &errp) : nullptr;
  int ret = ctx != nullptr ? 0 : -1;
  for (int64_t off = 0; ret == 0 && off < size; off += chunk) {
    ret = file_bcount_cal(ctx, off, static_cast<uint32_t>(std::min<int64_t>(chunk, size - off)));
  }
  if (ret == 0) fill_stat(ctx->counters, static_cast<uint64_t>(size), st);
  file_bcount_close(ctx);
  os_file_close(f);
  return ret;
}

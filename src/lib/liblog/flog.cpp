// A standalone size-capped log file that modules write directly.
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "liblog/log_out.h"
#include "liblog/log_out_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/vfile/zqfile.h"
#include "libpal/vfile/zqfile_stream.h"

// One size-capped file: its stream, a private copy of its path for reopening, the cap in bytes (0
// for none), the latest write's result, option bits (bit 1 adds a time stamp) and the mutex that
// serialises writes.
struct flog {
  zqfile* stream;
  char* path;
  int32_t max_size;
  int32_t result;
  uint32_t flags;
  os_mutex* lock;
};

namespace {

// One write: write, flush; after a stream error reopen once and try again.
int write_part(flog* f, const void* data, size_t len) {
  if (!f->stream || log_out_follow(&f->stream, f->path, nullptr) != 0) return -1;
  zqfile_fwrite(data, 1, len, f->stream);
  zqfile_fflush(f->stream);
  // On a stream error the stream is closed, reopened for appending and the same bytes written once
  // more; a second error returns -1 and keeps the new stream.
  if (zqfile_ferror(f->stream)) {
    zqfile_fclose(f->stream);
    if (!(f->stream = log_out_fopen(f->path, "a+", nullptr))) return -1;
    zqfile_fwrite(data, 1, len, f->stream);
    zqfile_fflush(f->stream);
    if (zqfile_ferror(f->stream)) return -1;
  }
  // A cap of 0 means unbounded, so the cap step is skipped.
  if (f->max_size == 0) return 0;
  return log_out_cap(&f->stream, f->path, f->max_size, nullptr);
}

}  // namespace

flog* flog_open(const char* path, const flog_param* param) {
  if (!path) return nullptr;
  zqfile* s = log_out_fopen(path, "a+", nullptr);
  if (!s) {
    log2_printf(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, "flog_open", "fopen %s error: %s\n", path,
                strerror(errno));
    return nullptr;
  }
  auto* f = static_cast<flog*>(os_zalloc(sizeof(flog)));
  const size_t n = strlen(path) + 1;
  char* copy = static_cast<char*>(os_malloc(n));
  os_mutex* lock = os_mutex_new();
  // If any of the three allocations failed, the others are released and the opened stream is
  // closed, so a failed open leaves nothing behind.
  if (!f || !copy || !lock) {
    os_free(f);
    os_free(copy);
    if (lock) os_mutex_free(lock);
    zqfile_fclose(s);
    return nullptr;
  }
  memcpy(copy, path, n);
  f->stream = s;
  f->path = copy;
  f->max_size = param ? param->max_size : 0;
  f->flags = param ? param->flags : 0;
  f->lock = lock;
  return f;
}

int flog_write(flog* f, const void* data, size_t len) {
  if (!f) return -1;
  os_mutex_guard g(f->lock);
  // Bit 1 writes a 20-byte local-time stamp (date, time, a space) before the data, under the same
  // lock so no other call's bytes fall between them; only the data write's result is kept.
  if (f->flags & 1) {
    os_timespec now{};
    os_gettime(&now);
    const time_t t = static_cast<time_t>(now.sec);
    struct tm tm {};
    localtime_r(&t, &tm);
    char stamp[64];
    const int n = snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    write_part(f, stamp, static_cast<size_t>(n));
  }
  f->result = write_part(f, data, len);
  return f->result;
}

int flog_printf(flog* f, const char* fmt, ...) {
  if (!f) return -1;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf reports the full length even when it cut the text: a 5000-byte message gives n =
  // 5000, clamped here to the 4095 bytes buf holds.
  if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
  return flog_write(f, buf, static_cast<size_t>(n));
}

int flog_close(flog* f) {
  if (!f) return -1;
  os_free(f->path);
  if (f->stream) zqfile_fclose(f->stream);
  os_mutex_free(f->lock);
  os_free(f);
  return 0;
}

// Before any write this is 0, since the handle is zero-filled at open.
int flog_get_result(const flog* f) { return f ? f->result : -1; }

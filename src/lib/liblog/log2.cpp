// Interim body of the log call: it formats the message with its function
// prefix and writes it to standard error. The full logger (levels set from
// configuration, prefixes, outputs) replaces this body and keeps the calls.
#include "liblog/log2.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/verr.h"

namespace {
// Debug level until the logger can be configured.
constexpr uint32_t kLevel = LOG2_DBG;
// Drops log calls made from inside the output path on the same thread.
thread_local bool t_busy = false;
}  // namespace

int log2_vprintf(log2_ctx*, uint32_t flags, const char* tag, const char*, int, const char* func,
                 const char* fmt, va_list ap) {
  const int saved = errno;
  const uint32_t level = flags & 0xff;
  if (level > kLevel || t_busy) return 0;
  if (!tag || !*tag) tag = "tag";
  (void)tag;
  t_busy = true;

  char msg[8192];
  int n = vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
  int ret = n;
  if (n < 0) {
    snprintf(msg, sizeof msg, "%s", "!!! vasprintf faild not msg !!!");
    ret = -1;
  }
  char line[8192 + 512];
  size_t len = 0;
  if (func) len = static_cast<size_t>(snprintf(line, sizeof line, "%s(): ", func));
  len += static_cast<size_t>(snprintf(line + len, sizeof line - len, "%s", msg));
  if (len >= sizeof line) len = sizeof line - 1;
  if (flags & LOG2_F_ERRNO) {
    char etext[4096];
    os_strerror_buf(saved, etext, sizeof etext);
    len += static_cast<size_t>(snprintf(line + len, sizeof line - len, "%s\n", etext));
    if (len >= sizeof line) len = sizeof line - 1;
  }
  if (len == 0 || line[len - 1] != '\n') {
    if (len + 1 >= sizeof line) len = sizeof line - 2;
    line[len++] = '\n';
    line[len] = 0;
  }
  if (!(flags & LOG2_F_BSV_ONLY)) {
    fwrite(line, 1, len, stderr);
    fflush(stderr);
  }
  t_busy = false;
  errno = saved;
  if (level == LOG2_CRIT && !(flags & (LOG2_F_NOEXIT | LOG2_F_BSV_ONLY))) exit(1);
  return ret;
}

int log2_printf(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = log2_vprintf(lg, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

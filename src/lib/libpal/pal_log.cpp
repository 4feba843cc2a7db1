/*
 * Sends every log call to the logger's hook when one is installed, and otherwise formats the line
 * itself on standard error. The hook pointer is atomic, so installing it and loading it for each
 * call need no lock. The hook's life-step calls do nothing without a hook. Prefix building and
 * level colours are shared, so the fallback line matches what the logger's console prints.
 */
#include "libpal/pal_log.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "libpal/comm/verr.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// The size of both the message buffer and the full-line buffer.
constexpr size_t kLine = 8192;
// Console colours of the levels 2 (crit) to 8 (verb).
constexpr int kLevelColour[] = {9, 8, 7, 2, 0, 5, 3};

std::atomic<const pal_log_hook*> g_hook{nullptr};

// No logger: the line its console would show with its defaults.
int to_stderr(uint32_t flags, const char* file, int lineno, const char* func, const char* fmt, va_list ap) {
  // errno is saved before any formatting call can change it. The saved value is appended for
  // LOG2_F_ERRNO and restored before returning.
  const int saved = errno;
  const int level = static_cast<int>(flags & 0xff);
  // Levels above dbg (that is, verb) and record-only messages print nothing and return 0.
  if (level > static_cast<int>(LOG2_DBG) || (flags & LOG2_F_BSV_ONLY)) return 0;
  char msg[kLine];
  // n is the full formatted length even when msg holds a cut copy.
  int n = vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
  if (n < 0) str_safecopy_trunc(msg, sizeof msg, "!!! vasprintf faild not msg !!!");
  os_timespec now{};
  os_gettime(&now);
  char line[kLine] = {};
  // LOG_PREFIX_DEFAULT is 0x27: thread id, time, function name and colour.
  pal_log_add_prefix(line, sizeof line, LOG_PREFIX_DEFAULT, now, file, lineno, func, os_gettid());
  str_safecat_trunc(line, sizeof line, msg);
  if (flags & LOG2_F_ERRNO) {
    char etext[4096];
    os_strerror_buf(saved, etext, sizeof etext);
    strcat_printf2(line, sizeof line, "%s\n", etext);
  }
  // Adds a final newline only when the line lacks one.
  str_add_chr_not_exist_tail(line, sizeof line, '\n');
  os_color_write_line(stderr, pal_log_colour(LOG_PREFIX_DEFAULT, level), "%s", line);
  fflush(stderr);
  // A crit message without LOG2_F_NOEXIT ends the process with status 1, after the line has been
  // flushed.
  if (level == static_cast<int>(LOG2_CRIT) && !(flags & LOG2_F_NOEXIT)) exit(1);
  errno = saved;
  return n < 0 ? -1 : n;
}

}  // namespace

// A hook with no vlog counts as none, so calls keep falling back to standard error.
void pal_log_set_hook(const pal_log_hook* hook) { g_hook.store(hook && hook->vlog ? hook : nullptr); }

const pal_log_hook* pal_log_get_hook() { return g_hook.load(); }

int pal_log_vprintf(uint32_t flags, const char* tag, const char* file, int line, const char* func,
                    const char* fmt, va_list ap) {
  // Once a hook is set, the standard-error path is never used; the hook gets the va_list as is.
  if (const pal_log_hook* h = g_hook.load()) return h->vlog(h->ctx, flags, tag, file, line, func, fmt, ap);
  return to_stderr(flags, file, line, func, fmt, ap);
}

int pal_log_printf(uint32_t flags, const char* tag, const char* file, int line, const char* func,
                   const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = pal_log_vprintf(flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

void pal_log_restart() {
  const pal_log_hook* h = g_hook.load();
  if (h && h->restart) h->restart(h->ctx);
}

void pal_log_level_from_env() {
  const pal_log_hook* h = g_hook.load();
  if (h && h->level_from_env) h->level_from_env(h->ctx);
}

void pal_log_shut_down() {
  const pal_log_hook* h = g_hook.load();
  if (h && h->shut_down) h->shut_down(h->ctx);
}

void pal_log_add_prefix(char* line, size_t size, uint32_t prefix, const os_timespec& now, const char* file,
                        int lineno, const char* func, uint64_t tid) {
  // LOG_PREFIX_TIME wins when both time flags are set. The millisecond form takes nsec/1000000, so
  // 123456789 ns prints .123.
  if (prefix & (LOG_PREFIX_TIME | LOG_PREFIX_TIME_MS)) {
    const time_t t = static_cast<time_t>(now.sec);
    struct tm tm {};
    localtime_r(&t, &tm);
    if (prefix & LOG_PREFIX_TIME)
      strcat_printf2(line, size, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
      strcat_printf2(line, size, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(now.nsec / 1000000));
  }
  if (prefix & LOG_PREFIX_TID) strcat_printf2(line, size, "[%u] ", static_cast<unsigned>(tid));
  if (prefix & LOG_PREFIX_TNAME) {
    char name[128];
    strcat_printf2(line, size, "[%s] ", os_thread_name_get(name, sizeof name));
  }
  if ((prefix & LOG_PREFIX_FILE) && file)
    strcat_printf2(line, size, "[%s:%d] ", (prefix & LOG_PREFIX_BASENAME) ? path_get_name(file) : file, lineno);
  if ((prefix & LOG_PREFIX_FUNC) && func) strcat_printf2(line, size, "%s(): ", func);
}

int pal_log_colour(uint32_t prefix, int level) {
  // Level 3 (err) with the colour flag picks kLevelColour[1], which is 8. Levels outside 2 to 8,
  // or any level without the flag, get 0.
  return (prefix & LOG_PREFIX_COLOUR) && level >= 2 && level <= 8 ? kLevelColour[level - 2] : 0;
}

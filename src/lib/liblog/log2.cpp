// The log call.
#include "liblog/log2.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "liblog/log2_ctx.h"
#include "liblog/log2_global.h"
#include "liblog/log_out.h"
#include "libpal/comm/verr.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_shown.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr size_t kLine = 8192;
// What a line holds when no memory is left for a whole one.
constexpr size_t kShortLine = 256;

// The message, the finished line and a scratch buffer of one call, each
// size() bytes. A line may be logged at the deepest point of nested device
// opens, so they live on the heap; when memory runs out the line is still
// written, cut short.
class line_bufs {
 public:
  line_bufs() : heap_(new (std::nothrow) char[3 * kLine]()) {}
  char* msg() { return heap_ ? heap_.get() : small_[0]; }
  char* line() { return heap_ ? heap_.get() + kLine : small_[1]; }
  char* scratch() { return heap_ ? heap_.get() + 2 * kLine : small_[2]; }
  size_t size() const { return heap_ ? kLine : kShortLine; }

 private:
  std::unique_ptr<char[]> heap_;
  char small_[3][kShortLine] = {};
};

std::atomic<void (*)(os_timespec*)> g_now{nullptr};
// Set while this thread formats a message through the allocation hooks: an
// allocation failure there logs, and that message is formatted straight
// into its line buffer instead of recursing into the hooks.
thread_local bool t_formatting = false;

// A message carries names and texts from outside (a file name someone else
// made): every output gets it as one line with its control bytes escaped,
// so that no text can forge an entry or drive the terminal or viewer that
// shows the log. Line breaks at its end are the call's own: one is kept.
void make_one_line(line_bufs& b) {
  char* const msg = b.msg();
  const size_t size = b.size();
  size_t n = strlen(msg);
  const bool ends_line = n > 0 && msg[n - 1] == '\n';
  while (n > 0 && msg[n - 1] == '\n') msg[--n] = 0;
  if (str_shown_differs(msg, STR_SHOWN_ONE_LINE)) {
    str_shown_imp(msg, n, b.scratch(), size, STR_SHOWN_ONE_LINE);
    str_safecopy_trunc(msg, size, b.scratch());
    n = strlen(msg);
  }
  if (ends_line) {
    if (n + 1 >= size) n = size - 2;
    msg[n] = '\n';
    msg[n + 1] = 0;
  }
}

// One log call once the message text is known (in b.msg()): the common
// body of the formatted and the unformatted calls; `ret` is what the call
// returns.
int write_call(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int lineno, const char* func,
               line_bufs& b, int ret, int saved_errno) {
  const uint64_t tid = os_gettid();
  // A call from inside this logger's output path on the same thread would
  // recurse or deadlock: drop it. Other threads wait on the mutex.
  if (lg->busy.load() != 0 && lg->owner.load() == tid) return 0;
  os_mutex_lock(lg->lock);
  lg->busy.fetch_add(1);
  lg->owner.store(tid);
  str_buf_clear(lg->raw);
  make_one_line(b);

  char* const msg = b.msg();
  char* const line = b.line();
  const size_t size = b.size();
  os_timespec now{};
  log2_now(&now);
  pal_log_add_prefix(line, size, lg->prefix, now, file, lineno, func, tid);
  if ((lg->prefix & LOG_PREFIX_FUNC) && func) str_buf_printf(lg->raw, "%s(): ", func);
  str_buf_add_str(lg->raw, msg);
  str_safecat_trunc(line, size, msg);
  if (flags & LOG2_F_ERRNO) {
    char* const etext = b.scratch();
    os_strerror_buf(saved_errno, etext, static_cast<unsigned>(size));
    strcat_printf2(line, size, "%s\n", etext);
    strcat_printf2(msg, size, "%s\n", etext);
    str_buf_printf(lg->raw, "%s\n", etext);
  }

  if (const log_out_kind* rec = log_out_get(LOG_OUT_RECORD)) {
    const log_out_kind* udp = log_out_get(LOG_OUT_UDP);
    const log_rec_outs outs{lg->rec_udp && udp ? udp->write : nullptr, lg->rec_udp,
                            lg->file.pcap ? log_file_pcap_out : nullptr, &lg->file};
    rec->message(&outs, flags, tag, file, lineno, func, msg);
  }

  bool want_exit = false;
  if (!(flags & LOG2_F_BSV_ONLY)) {
    str_add_chr_not_exist_tail(line, size, '\n');
    str_buf_add_chr_not_exist_tail(lg->raw, '\n');
    const char* raw = str_buf_get(lg->raw);
    log2_output_imp(lg, flags, tag, line, -1, raw && *raw ? raw : nullptr, &want_exit);
  }

  lg->owner.store(0);
  lg->busy.fetch_sub(1);
  os_mutex_unlock(lg->lock);
  errno = saved_errno;
  // Ended only now, with the lock released, so that exit handlers can log.
  if (want_exit) exit(1);
  return ret;
}

}  // namespace

void log2_set_time_source(void (*now)(os_timespec* out)) { g_now.store(now); }

void log2_now(os_timespec* out) {
  if (auto fn = g_now.load())
    fn(out);
  else
    os_gettime(out);
}

int log2_vprintf(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                 const char* fmt, va_list ap) {
  if (log2_is_shut_down()) return -1;
  const int saved = errno;
  if (!tag || !*tag) tag = "tag";
  lg = log2_get(lg);
  if (!lg) {
    errno = saved;
    return -1;
  }
  if (lg->hook) {
    va_list ap2;
    va_copy(ap2, ap);
    lg->hook(flags, tag, file, line, func, saved, fmt, ap2);
    va_end(ap2);
    errno = saved;
    return 0;
  }
  if (static_cast<int32_t>(flags & 0xff) > lg->level) {
    errno = saved;
    return 0;
  }
  if (lg->busy.load() != 0 && lg->owner.load() == os_gettid()) {
    errno = saved;
    return 0;
  }

  line_bufs b;
  char* const msg = b.msg();
  const size_t size = b.size();
  int ret;
  char* heap = nullptr;
  va_list ap2;
  va_copy(ap2, ap);
  int n;
  static const char kNoText[] = "";
  const char* form = fmt ? fmt : kNoText;
  if (t_formatting) {
    n = vsnprintf(msg, size, form, ap2);
    if (n >= 0) heap = nullptr;
  } else {
    t_formatting = true;
    n = os_vasprintf(&heap, form, ap2);
    t_formatting = false;
  }
  va_end(ap2);
  if (n < 0) {
    str_safecopy_trunc(msg, size, "!!! vasprintf faild not msg !!!");
    ret = -1;
  } else {
    if (heap) str_safecopy_trunc(msg, size, heap);
    ret = n;
  }
  os_free(heap);
  return write_call(lg, flags, tag, file, line, func, b, ret, saved);
}

int log2_printf(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = log2_vprintf(lg, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

int log2_puts(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
              const char* text) {
  if (log2_is_shut_down()) return -1;
  const int saved = errno;
  if (!tag || !*tag) tag = "tag";
  lg = log2_get(lg);
  if (!lg || static_cast<int32_t>(flags & 0xff) > lg->level) {
    errno = saved;
    return 0;
  }
  line_bufs b;
  str_safecopy_trunc(b.msg(), b.size(), text ? text : "");
  write_call(lg, flags, tag, file, line, func, b, 0, saved);
  return 0;
}

int log2_vprintf_hook(uint32_t flags, const char* tag, const char* file, int line, const char* func, int eno,
                      const char* fmt, va_list ap) {
  if (flags & LOG2_F_ERRNO) errno = eno;
  return log2_vprintf(nullptr, flags, tag, file, line, func, fmt, ap);
}

int log2_plugin_printf(uint32_t flags, const char* tag, const char* file, int line, const char* func, int,
                       const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = log2_vprintf(nullptr, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

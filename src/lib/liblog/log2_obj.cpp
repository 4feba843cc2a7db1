// Logger objects, the global logger, settings, control codes and the debug
// echo.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log2_global.h"
#include "liblog/log_out.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"

namespace {

std::atomic<log2_ctx*> g_global{nullptr};
// 1: created on demand only; 2: configured.
std::atomic<int> g_global_kind{0};
std::atomic<bool> g_shut_down{false};
std::mutex g_global_lock;
std::atomic<bool> g_echo{false};

// Waits for a UDP record output's work and frees it.
void close_udp_out(void* out) {
  const log_out_kind* udp = log_out_get(LOG_OUT_UDP);
  if (out && udp && udp->close) udp->close(out);
}

void free_ctx(log2_ctx* lg) {
  close_udp_out(lg->rec_udp);
  log_net_close(&lg->net);
  log_file_close(&lg->file);
  str_buf_free(lg->raw);
  os_mutex_free(lg->lock);
  lg->~log2_ctx();
  os_free_align(lg);
}

// The platform library's calls relayed into the global logger.
int relay_vlog(void*, uint32_t flags, const char* tag, const char* file, int line, const char* func,
               const char* fmt, va_list ap) {
  return log2_vprintf(nullptr, flags, tag, file, line, func, fmt, ap);
}
void relay_restart(void*) { log2_restart(); }
void relay_level_from_env(void*) { log2_set_level_env(nullptr); }
void relay_shut_down(void*) { log2_exit(nullptr); }
constexpr pal_log_hook kPalHook{relay_vlog, relay_restart, relay_level_from_env, relay_shut_down, nullptr};

}  // namespace

int log2_start() {
  if (pal_log_get_hook() != &kPalHook) pal_log_set_hook(&kPalHook);
  return 0;
}

bool log2_is_shut_down() { return g_shut_down.load(); }

void log2_echo_set(bool on) { g_echo.store(on); }

void log2_echo_from_env() {
  const char* v = os_getenv("ZQ_LOG_DBG");
  if (v && str_atoi(v) != 0) g_echo.store(true);
}

void log2_echo(const char* fmt, ...) {
  if (!g_echo.load()) return;
  // Echoed values (a file name, a host) may hold any byte: one line each.
  va_list ap;
  va_start(ap, fmt);
  os_color_vwrite_line(stderr, 0, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

log2_ctx* log2_new() {
  log2_start();
  void* mem = os_zalloc_align(sizeof(log2_ctx), alignof(log2_ctx));
  if (!mem) return nullptr;
  auto* lg = new (mem) log2_ctx();
  lg->lock = os_mutex_new();
  lg->raw = str_buf_new();
  if (!lg->lock || !lg->raw) {
    free_ctx(lg);
    return nullptr;
  }
  str_tail_init(&lg->last_tail, lg->last, sizeof lg->last);
  log_file_init(&lg->file);
  lg->net.owner = lg;
  return lg;
}

log2_ctx* log2_get(log2_ctx* lg) {
  if (lg) return lg;
  if (log2_ctx* g = g_global.load()) return g;
  std::lock_guard<std::mutex> l(g_global_lock);
  if (g_shut_down.load()) return nullptr;
  if (!g_global.load()) {
    g_global.store(log2_new());
    g_global_kind.store(1);
  }
  return g_global.load();
}

// The logger a configuration call sets up: the global one unless it has
// been configured already, then a new one.
log2_ctx* log2_conf_target() {
  std::lock_guard<std::mutex> l(g_global_lock);
  if (!g_global.load()) {
    g_global.store(log2_new());
    g_global_kind.store(2);
    return g_global.load();
  }
  if (g_global_kind.load() == 1) {
    g_global_kind.store(2);
    return g_global.load();
  }
  return log2_new();
}

int log2_exit(log2_ctx* lg) {
  if (lg) {
    if (lg != g_global.load()) {
      free_ctx(lg);
      return 0;
    }
  }
  {
    std::lock_guard<std::mutex> l(g_global_lock);
    if (g_shut_down.exchange(true)) return 0;
    lg = g_global.exchange(nullptr);
  }
  if (lg) free_ctx(lg);
  const log_out_kind* rec = log_out_get(LOG_OUT_RECORD);
  if (rec && rec->exit) rec->exit();
  os_thread_name_exit();
  return 0;
}

int log2_restart() {
  std::lock_guard<std::mutex> l(g_global_lock);
  g_shut_down.store(false);
  return 0;
}

int log2_set_hook(log2_ctx* lg, log2_hook_fn hook) {
  if ((lg = log2_get(lg))) lg->hook = hook;
  return 0;
}

int log2_set_level(log2_ctx* lg, int level) {
  if ((lg = log2_get(lg))) lg->level = lg->console_level = level;
  return level;
}

int log2_set_level_str(log2_ctx* lg, const char* name) {
  const int v = log_level_from_name(name);
  if (v < 0) return -1;
  log2_set_level(lg, v);
  return 0;
}

int log2_get_level(log2_ctx* lg) { return (lg = log2_get(lg)) ? lg->level : -1; }

const char* log2_get_level_name(log2_ctx* lg) { return log_level_to_name(log2_get_level(lg)); }

const char* log2_get_last_msg(log2_ctx* lg) { return (lg = log2_get(lg)) ? lg->last : ""; }

int log2_set_file(log2_ctx* lg, const char* name) {
  const int r = log2_ioctl(lg, LOG2_CTL_FILE_OPEN, name, 0);
  log2_ioctl(lg, LOG2_CTL_FILE_ON, reinterpret_cast<void*>(1), 0);
  return r;
}

log_file* log2_get_file_out(log2_ctx* lg) { return (lg = log2_get(lg)) ? &lg->file : nullptr; }

int log2_get_file_fd(log2_ctx* lg) { return (lg = log2_get(lg)) ? log_file_get_fd(&lg->file) : -1; }

int log2_is_busy(log2_ctx* lg) { return (lg = log2_get(lg)) ? lg->busy.load() : 0; }

int log2_set_thread_name(const char* name) { return name ? os_thread_name_set(name) : os_thread_name_del(); }

int log2_get_info(log2_ctx* lg, log2_info* out) {
  if (!(lg = log2_get(lg)) || !out) return -1;
  out->level = lg->level;
  out->prefix = lg->prefix;
  out->console_on = lg->console_on;
  out->file_on = lg->file_on;
  out->file_path = log_file_get_path(&lg->file);
  out->file_max_size = log_file_get_size(&lg->file);
  out->syslog_on = lg->syslog_on;
  out->syslog_url = log_net_get_url(&lg->net);
  const log_out_kind* udp = log_out_get(LOG_OUT_UDP);
  out->bsv_url = lg->rec_udp && udp && udp->target ? udp->target(lg->rec_udp) : "";
  return 0;
}

namespace {
// Numbers travel in the argument word itself.
int arg_int(const void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }
const char* arg_text(const void* arg) { return static_cast<const char*>(arg); }
}  // namespace

namespace {

// Holds the logger's mutex as a log call does, so that the outputs never
// change under a line being written, and a log call made by the output
// code on this thread is dropped rather than deadlocking. Already held by
// this thread (a callback inside a log call): nothing to take.
class output_lock {
 public:
  explicit output_lock(log2_ctx* lg) : lg_(lg) {
    const uint64_t tid = os_gettid();
    if (lg_->busy.load() != 0 && lg_->owner.load() == tid) {
      lg_ = nullptr;
      return;
    }
    os_mutex_lock(lg_->lock);
    lg_->busy.fetch_add(1);
    lg_->owner.store(tid);
  }
  ~output_lock() { release(); }
  void release() {
    if (!lg_) return;
    lg_->owner.store(0);
    lg_->busy.fetch_sub(1);
    os_mutex_unlock(lg_->lock);
    lg_ = nullptr;
  }
  output_lock(const output_lock&) = delete;
  output_lock& operator=(const output_lock&) = delete;

 private:
  log2_ctx* lg_;
};

}  // namespace

int log2_ioctl(log2_ctx* lg, int code, const void* arg, int arg_len) {
  if (!(lg = log2_get(lg))) return -1;
  if (code == LOG2_CTL_BSV_URL) {
    // The old sender thread is joined without the mutex: it may log on
    // this logger while it ends. Its output is taken out of use first.
    void* old = nullptr;
    {
      output_lock held(lg);
      old = lg->rec_udp;
      lg->rec_udp = nullptr;
    }
    close_udp_out(old);
  }
  // Every setting, the switches too, changes under the lock: other threads'
  // log calls read them there while they write a line.
  output_lock held(lg);
  switch (code) {
    case LOG2_CTL_LEVEL:
      lg->level = arg_int(arg);
      return 0;
    case LOG2_CTL_PREFIX:
      lg->prefix = static_cast<uint32_t>(arg_int(arg));
      return 0;
    case LOG2_CTL_LEVEL_NAME:
    case LOG2_CTL_CONSOLE_LEVEL_NAME: {
      const int v = log_level_from_name(arg_text(arg));
      if (v < 0) return -1;
      (code == LOG2_CTL_LEVEL_NAME ? lg->level : lg->console_level) = v;
      return 0;
    }
    case LOG2_CTL_PREFIX_TEXT:
      lg->prefix = log_flags_2_int(arg_text(arg));
      return 0;
    case LOG2_CTL_CB_HIGH:
      lg->cb_high = reinterpret_cast<log2_level_cb>(const_cast<void*>(arg));
      return 0;
    case LOG2_CTL_CB_LOW:
      lg->cb_low = reinterpret_cast<log2_level_cb>(const_cast<void*>(arg));
      return 0;
    case LOG2_CTL_GET_LEVEL:
      if (arg_len < 4 || !arg) return -1;
      *static_cast<int32_t*>(const_cast<void*>(arg)) = lg->level;
      return 0;
    case LOG2_CTL_FILE_OPEN:
      return log_file_open(&lg->file, arg_text(arg));
    case LOG2_CTL_FILE_DIR:
      return log_file_set_dir(&lg->file, arg_text(arg));
    case LOG2_CTL_FILE_SIZE:
      return log_file_set_size(&lg->file, arg_int(arg));
    case LOG2_CTL_FILE_NUM:
      return log_file_set_max_num(&lg->file, arg_int(arg));
    case LOG2_CTL_FILE_KEY:
      return log_file_set_key(&lg->file, arg_text(arg));
    case LOG2_CTL_BSV_URL: {
      const log_out_kind* udp = log_out_get(LOG_OUT_UDP);
      if (!udp || !udp->open) {
        fprintf(stderr, "warning: log: no record output in this program; bsvlog not set\n");
        return -1;
      }
      lg->rec_udp = udp->open(arg_text(arg), 0);
      return lg->rec_udp ? 0 : -1;
    }
    case LOG2_CTL_SYSLOG_URL:
      return log_net_open(&lg->net, arg_text(arg));
    case LOG2_CTL_CONSOLE_ON:
      lg->console_on = arg_int(arg) != 0;
      return 0;
    case LOG2_CTL_FILE_ON:
      lg->file_on = arg_int(arg) != 0;
      return 0;
    case LOG2_CTL_SYSLOG_ON:
      lg->syslog_on = arg_int(arg) != 0;
      return 0;
    default:
      fprintf(stderr, "Invalid command code=%d\n", code);
      return -1;
  }
}

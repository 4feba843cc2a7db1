#include "libpal/os/os_panic.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "libpal/app_info.h"
#include "libpal/env/os_thread.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_proc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kThreadSignals[] = {SIGTERM, SIGQUIT, SIGINT, SIGUSR1};
constexpr int kMaxSig = 65;

// Signal texts taken once at start-up: strsignal is not safe in a handler.
char g_sig_text[kMaxSig][64];

std::atomic<void (*)(int)> g_crash_hook{nullptr};
std::atomic<bool> g_dump_on{false};
char g_dump_dir[4096];

// The process whose signal thread runs; a forked child has none.
std::atomic<pid_t> g_sig_thread_pid{0};
// The thread signals the signal thread takes; set before it starts.
sigset_t g_taken;
// Of the taken signals, those that were not blocked before we blocked them:
// what a forked child unblocks again.
sigset_t g_unblock_in_child;
std::atomic<bool> g_atfork_done{false};

// The signal thread takes a signal through this descriptor: it waits until
// one is pending without taking it, then takes and hands a terminate signal
// to the hook while it holds g_handling. A thread that holds the lock sees
// such a signal either still pending or handled, never in between (see
// os_sig_exit_pending). -1: the thread takes them with sigwait.
int g_sig_fd = -1;
pthread_mutex_t g_handling = PTHREAD_MUTEX_INITIALIZER;

// The thread signals, less the terminate signals that the process started
// with ignored: a blocked signal is queued even when ignored, so taking it
// would stop a background job of a shell (or a run under nohup) on the
// Ctrl-C meant for the foreground. Such a signal stays ignored, unblocked,
// for the whole run and in the programs it starts. Nothing here installs a
// disposition for them, so what is read is what the process inherited.
sigset_t signals_to_take() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kThreadSignals) {
    struct sigaction now {};
    if (os_sig_is_exit(s) && sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, s);
  }
  return set;
}

const char* sig_text(int sig) {
  if (sig > 0 && sig < kMaxSig && g_sig_text[sig][0]) return g_sig_text[sig];
  return "Unknown signal";
}

// A fixed line built with async-signal-safe steps only.
struct safe_line {
  char buf[512];
  size_t len = 0;
  safe_line& str(const char* s) {
    if (!s) s = "(null)";
    while (*s && len + 1 < sizeof buf) buf[len++] = *s++;
    return *this;
  }
  safe_line& num(unsigned long long v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n && len + 1 < sizeof buf) buf[len++] = tmp[--n];
    return *this;
  }
  void write_to(int fd) {
    size_t off = 0;
    while (off < len) {
      const ssize_t w = ::write(fd, buf + off, len - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
};

safe_line crash_line() {
  safe_line l;
  l.str("[").num(static_cast<unsigned long long>(syscall(SYS_gettid))).str("] sig_panic_handler(): ");
  return l;
}

// The crash path: signal context, so only write(2), mkdir(2), signal
// dispositions and _exit.
void crash_exit(int sig) {
  const int saved = errno;
  signal(sig, SIG_DFL);
  crash_line()
      .str("signo=")
      .num(static_cast<unsigned>(sig))
      .str(" [")
      .str(sig_text(sig))
      .str("]\n")
      .write_to(2);
  crash_line()
      .str("Info: os=")
      .str(PL_OS_NAME)
      .str(" app_arch=")
      .str(PL_ARCH_NAME)
      .str(" app_ver=")
      .str(g_app.app_ver)
      .str("\n")
      .write_to(2);
  if (auto hook = g_crash_hook.load()) hook(sig);
  if (!g_dump_on.load()) _exit(254);
  if (mkdir(g_dump_dir, 0755) != 0 && errno != EEXIST)
    crash_line()
        .str("mkdir [")
        .str(g_dump_dir)
        .str("] error:")
        .str(strerrordesc_np(errno))
        .str("\n")
        .write_to(2);
  // The default action, now back in place, writes the core file once the
  // signal is delivered again: at once for a raised signal, or when the
  // faulting instruction runs again.
  raise(sig);
  errno = saved;
}

void crash_handler(int sig) { crash_exit(sig); }

bool is_crash(int sig) {
  for (int s : kCrashSignals)
    if (s == sig) return true;
  return false;
}

void reap_children() {
  int reaped = 0;
  int status = 0;
  pid_t pid;
  // Bounded by the number of ended children: each round removes one.
  while ((pid = waitpid(0, &status, WNOHANG)) > 0) {
    os_waitpid_status_2_eno(pid, status, "sigchld");
    ++reaped;
  }
  if (!reaped)
    pal_log_printf(LOG2_DBG, LOG_TAG, __FILE__, __LINE__, "sig_chid_handler", "signo=%d [%s]\n", SIGCHLD,
                   sig_text(SIGCHLD));
}

// One signal taken from the descriptor and handled: 0, or -1 when none was
// pending after all.
int take_one(bool* named) {
  pthread_mutex_lock(&g_handling);
  signalfd_siginfo info{};
  const ssize_t n = read(g_sig_fd, &info, sizeof info);
  if (n != static_cast<ssize_t>(sizeof info)) {
    pthread_mutex_unlock(&g_handling);
    return -1;
  }
  const int sig = static_cast<int>(info.ssi_signo);
  if (!*named) *named = os_thread_name_set("os_signal") == 0;
  // An interim report need not hold back a run that asks about stops.
  if (!os_sig_is_exit(sig)) pthread_mutex_unlock(&g_handling);
  os_panic_handler(sig);
  if (os_sig_is_exit(sig)) pthread_mutex_unlock(&g_handling);
  return 0;
}

// Most runs see no signal: the thread takes its name (an allocation, and so
// a heap arena of its own) with its first one.
void* signal_thread(void*) {
  const sigset_t set = g_taken;
  bool named = false;
  if (g_sig_fd >= 0) {
    for (;;) {
      pollfd p{g_sig_fd, POLLIN, 0};
      if (poll(&p, 1, -1) > 0) take_one(&named);
    }
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (!named) named = os_thread_name_set("os_signal") == 0;
    os_panic_handler(sig);
  }
  return nullptr;
}

void child_after_fork() {
  g_sig_thread_pid.store(0);
  // The parent's signal thread may have held the lock: the child, with one
  // thread, starts with its own.
  g_handling = PTHREAD_MUTEX_INITIALIZER;
  if (g_sig_fd >= 0) close(g_sig_fd);
  g_sig_fd = -1;
  pthread_sigmask(SIG_UNBLOCK, &g_unblock_in_child, nullptr);
}

}  // namespace

bool os_sig_is_exit(int sig) { return sig == SIGINT || sig == SIGQUIT || sig == SIGTERM; }

bool os_sig_exit_pending() {
  if (g_sig_thread_pid.load() != getpid()) return false;
  // A terminate signal the signal thread is handling now is waited for.
  const bool locked = g_sig_fd >= 0 && pthread_mutex_lock(&g_handling) == 0;
  sigset_t pending;
  bool any = false;
  if (sigpending(&pending) == 0)
    for (int s : kThreadSignals)
      any = any || (os_sig_is_exit(s) && sigismember(&g_taken, s) && sigismember(&pending, s));
  if (locked) pthread_mutex_unlock(&g_handling);
  return any;
}

int os_panic_init() {
  for (int s = 1; s < kMaxSig; ++s) str_safecopy_trunc(g_sig_text[s], sizeof g_sig_text[s], strsignal(s));

  struct sigaction sa {};
  sa.sa_handler = crash_handler;
  sigemptyset(&sa.sa_mask);
  for (int s : kCrashSignals) sigaction(s, &sa, nullptr);

  // Read before anything is blocked, once per process: later calls only
  // block the same set in their thread.
  const pid_t me = getpid();
  const bool first_here = g_sig_thread_pid.load() != me;
  if (first_here) g_taken = signals_to_take();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &g_taken, &old);
  if (!g_atfork_done.exchange(true)) {
    sigemptyset(&g_unblock_in_child);
    for (int s : kThreadSignals)
      if (sigismember(&g_taken, s) && !sigismember(&old, s)) sigaddset(&g_unblock_in_child, s);
    pthread_atfork(nullptr, nullptr, child_after_fork);
  }

  if (first_here) {
    g_sig_fd = signalfd(-1, &g_taken, SFD_NONBLOCK | SFD_CLOEXEC);
    if (os_thread_start_bare(signal_thread, nullptr) == 0) {
      g_sig_thread_pid.store(me);
    } else {
      if (g_sig_fd >= 0) close(g_sig_fd);
      g_sig_fd = -1;
      LOG_ERR("signal thread not started: terminate signals stay blocked\n");
    }
  }
  return 0;
}

void os_panic_handler(int sig) {
  if (g_app.sig_proc && g_app.sig_proc(sig) == 0) return;
  if (is_crash(sig)) {
    crash_exit(sig);
    return;
  }
  if (os_sig_is_exit(sig)) {
    if (!g_app.exit_on_signal) return;
    pal_log_printf(LOG2_WARN, LOG_TAG, __FILE__, __LINE__, "app_sig_handler", "signo=%d [%s] now exit!!", sig,
                   sig_text(sig));
    _exit(253);
  }
  if (sig == SIGCHLD) {
    reap_children();
    return;
  }
  pal_log_printf(LOG2_WARN, LOG_TAG, __FILE__, __LINE__, "app_sig_handler", "signo=%d [%s] unprocessed\n",
                 sig, sig_text(sig));
}

int os_panic_core_pattern(const char* dir, char* out, size_t size) {
  if (out && size) out[0] = 0;
  const bool shape_ok = dir && dir[0] == '/' && !strpbrk(dir, "|% \t\r\n\v\f");
  if (!shape_ok || os_is_dir(dir) != 1) {
    LOG_ERR(
        "dump directory [%s] refused: an existing absolute directory without '|', '%%' or blanks is needed\n",
        dir ? dir : "");
    return -1;
  }
  const int n = str_sprintf_s(out, size, "%s%s", dir, "/%e-%p-%t-%c.core");
  return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int os_panic_init_core_dump(const char* dir) {
  char buf[1024];
  if (os_panic_core_pattern(dir, buf, sizeof buf) < 0) return -1;
  const rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &lim) != 0) {
    LOG_ERRNO("setrlimit error: ");
    return -1;
  }
  str_safecopy(g_dump_dir, sizeof g_dump_dir, dir);
  LOG_VERB("buf=%s\n", buf);
  if (os_file_save_str("/proc/sys/kernel/core_pattern", buf) != 0)
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "write /proc/sys/kernel/core_pattern error: ");
  g_dump_on.store(true);
  return 0;
}

int os_painc_set_dump_dir(const char* dir, const char* app_name) {
  LOG_VERB("[%s][%s]==>\n", dir ? dir : "", app_name ? app_name : "");
  if (!os_is_root()) return -1;
  if (!dir || !dir[0]) return 0;
  if (os_panic_init_core_dump(dir) < 0) return -1;
  os_dir_prune(dir, "*.core", 10);
  return 0;
}

void os_panic_set_hook(void (*hook)(int sig)) { g_crash_hook.store(hook); }

const char* os_panic_get_stack_info() { return "release no stack info"; }

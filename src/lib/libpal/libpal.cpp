#include "libpal/libpal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libpal/app_info.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_cwd.h"
#include "libpal/os/os_fd.h"
#include "libpal/hash/rand.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_host.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_socket_env.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_path.h"
#include "libpal/vfile/zqfile.h"

namespace {

// Plain byte: start-up and exit run on the main thread only.
uint8_t g_pl_started = 0;

void fill_host_fields() {
  g_app.os_name = PL_OS_NAME;
  g_app.arch_name = PL_ARCH_NAME;
  g_app.os_id = PL_OS_ID;
  g_app.arch_id = PL_ARCH_ID;
  os_get_hostname(g_app.hostname, sizeof g_app.hostname);
  const int64_t boot = os_get_boot_time();
  g_app.bid = static_cast<uint64_t>(boot > 0 ? boot : 0);
  os_timespec now{};
  os_gettime(&now);
  g_app.stime = now.sec;
  g_app.start_time = os_time_ms();
  // Last: the signal thread ends the process on terminate signals from now on.
  g_app.exit_on_signal = 1;
}

}  // namespace

uint64_t pl_host_id() {
  // Reading the MAC addresses costs a start some twenty system calls, and
  // only the network log records carry the id: it is read by the first of
  // them. An id the program set itself is kept.
  static std::once_flag once;
  std::call_once(once, [] {
    if (g_app.sid == 0) g_app.sid = os_get_hostid();
  });
  return g_app.sid;
}

int pl_init() {
  // A library started again after pl_exit logs again (and says so).
  if (!g_pl_started) pal_log_restart();
  LOG_VERB("==>\n");
  if (g_pl_started) return 0;
  g_pl_started = 1;
  os_thread_name_init();
  pal_log_level_from_env();
  pl_init_env();
  if (os_socket_init_env() == 0) LOG_ERR("os_socket_init_env failed\n");
  mem_init();
  os_fd_init();
  zqfile_init();
  fill_host_fields();
  return 0;
}

int pl_init_env() {
  os_ulimit_init();
  const int64_t now = os_time_now_sec();
  srand(static_cast<unsigned>(now));
  // Two runs started in the same second must not fill with the same
  // "random" bytes: the process id and the clock's nanoseconds go in too.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  rand_seed(static_cast<uint32_t>(now) ^ (static_cast<uint32_t>(getpid()) << 16) ^
            static_cast<uint32_t>(ts.tv_nsec));
  os_chdir_mt_init();
  os_panic_init();
  return 0;
}

int pl_exit_env() {
  os_chdir_mt_exit();
  return 0;
}

int pl_exit() {
  if (!g_pl_started) return 0;
  g_pl_started = 0;
  pl_exit_env();
  os_thread_name_exit();
  pal_log_shut_down();
  zqfile_exit();
  os_fd_exit();
  // zqfile_exit may log; that recreates nothing once the logger is shut.
  pal_log_shut_down();
  return 0;
}

void pl_exit_process(int code) {
  pl_exit();
  exit(code);
}

void os_exit_fast(int code) { _exit(code); }

char* pl_conf_path(char* dst, const char* name) {
  constexpr size_t kSize = 4096;
  char conf[kSize];
  os_exe_get_path(conf, sizeof conf, "conf");
  if (os_is_dir(conf) == 1)
    path_join(dst, kSize, conf, name);
  else
    os_exe_get_path(dst, kSize, name);
  return dst;
}

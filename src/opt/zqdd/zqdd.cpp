// zqdd: convert and copy a file. dd-style key=value words in, one run of the
// copy engine, its result out as the exit status.
#define LOG_TAG "tag"
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libblock/bd.h"
#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "libdd/libdd.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/tframe/log2_conf.h"

namespace {

constexpr const char* kVer = "1.7.7.0";
constexpr const char* kDate = "2025-11-27";

// The process's one run, for the signal callback (which runs on the signal
// thread). The callback uses the run while it holds the lock, and the run is
// withdrawn under the lock before it is freed: a report in progress ends
// first. Main holds the lock only to set the pointer, the worker never.
std::mutex g_dd_lock;
dd_ctx* g_dd = nullptr;
// A stop asked for before the run exists (while the words, the settings and
// the plug-ins are read) is kept for it: dropping it would let a copy that
// the user stopped at once run to its end. Under g_dd_lock.
bool g_stop_asked = false;

void publish(dd_ctx* ctx) {
  std::lock_guard<std::mutex> hold(g_dd_lock);
  g_dd = ctx;
  if (ctx != nullptr && g_stop_asked) dd_stop(ctx);
}

// Device names may carry passwords and cipher keys, and a mistyped word
// may be a secret: the logged command line shows every word as the error
// lines show it.
std::string hidden_cmdline(int argc, char** argv) {
  char buf[URL_BUF_SIZE];
  std::string line = argc > 0 ? bd_name_hide(argv[0], buf) : "";
  for (int i = 1; i < argc; i++) line.append(" ").append(dd_opt_word_shown(argv[i]));
  return line;
}

// The program's settings file, beside the executable.
void ini_path(char* ini, size_t size) {
  if (os_exe_get_path(ini, size, "zqdd.ini") != 0) str_safecopy(ini, size, "./zqdd.ini");
}

// The console shows the logger's own lines only when asked to.
void quiet_console() {
  log2_ioctl(nullptr, LOG2_CTL_CONSOLE_LEVEL_NAME, "dbg", 0);
  const char* dbg = getenv("ZQ_SH_DBG");
  if (dbg == nullptr || atoi(dbg) == 0) log2_ioctl(nullptr, LOG2_CTL_CONSOLE_LEVEL_NAME, "err", 0);
}

// A line of the settings file that is not used, told once with the file
// and the line's number: its text is not shown, since a mistyped line may
// hold a key or a password.
void settings_fault(int kind, int line, void* path) {
  if (kind == INI_FAULT_TOO_LONG)
    os_color_write_line(stderr, 0,
                        "warning: settings file [%s] line %d is longer than 1022 characters: none of the "
                        "file is used\n",
                        static_cast<const char*>(path), line);
  else
    os_color_write_line(stderr, 0,
                        "warning: settings file [%s] line %d is neither key=value, [section] nor a comment: "
                        "it is ignored\n",
                        static_cast<const char*>(path), line);
}

// settings: the settings file's text (read from ini), or null when there is
// none to use. It is read once, for the logger and for the plug-ins, so
// that its faults are told once; the loaded settings (null when none) are
// the caller's.
conf_handle* init_log(const char* settings, const char* ini) {
  log2_init_defaults("dbg", nullptr);
  quiet_console();
  ini_set_fault_callback(settings_fault, const_cast<char*>(ini));
  conf_handle* conf = settings ? conf_load_str(settings, 0) : nullptr;
  ini_set_fault_callback(nullptr, nullptr);
  log2_init_conf(conf, nullptr);
  quiet_console();
  return conf;
}

}  // namespace

int dd_sig_callback(int sig) {
  std::lock_guard<std::mutex> hold(g_dd_lock);
  dd_ctx* ctx = g_dd;
  switch (sig) {
    case SIGUSR1:
      if (ctx != nullptr) dd_print_interim(ctx);
      return 0;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      g_stop_asked = true;
      if (ctx != nullptr) dd_stop(ctx);
      return 0;
    default:
      return -1;
  }
}

int main(int argc, char** argv) {
  g_app.app_name = "zqdd";
  g_app.app_ver = kVer;
  g_app.ver_id = 0x01070700;
  g_app.app_ver_date = kDate;
  g_app.app_desc = "convert and copy a file [staic]";
  g_app.sig_proc = dd_sig_callback;
  app_opt_init(argc, argv);
  // The settings file drives the logger and names libraries to load: one
  // that another user could have changed is not used at all.
  char ini[4096];
  ini_path(ini, sizeof(ini));
  char* settings = app_conf_read(ini);
  conf_handle* conf = init_log(settings, ini);
  os_free(settings);
  LOG_DBG("cmd=[%s]", hidden_cmdline(argc, argv).c_str());
  LOG_DBG("ver=[%s] date=[%s]", kVer, kDate);

  dd_opt opt;
  dd_opt_init(&opt);
  if (argc == 2 && strcmp(argv[1], "-v") == 0) {
    printf("%s\n", kVer);
    fflush(stdout);
    exit(0);
  }
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) continue;
    const int rc = dd_opt_set_arg(&opt, argv[i]);
    // The record holds its own copies: the secrets go from the arguments
    // that every local user reads (ps, /proc/PID/cmdline).
    dd_opt_word_scrub(argv[i]);
    if (rc == DD_OPT_TOLD) {
      // Its line said what was wrong: the usage text would bury it.
      fflush(stderr);
      exit(1);
    }
    if (rc != 0) dd_usage_exit();
  }
  dd_block_init();
  // Block plug-ins listed in the settings file ([bd_plugins_load]).
  if (conf) bd_load_plugins_conf(conf);
  conf_free(conf);
  dd_ctx* ctx = dd_new();
  if (ctx == nullptr) LOG_CRIT("dd_open error\n");
  publish(ctx);
  int ret = dd_work(ctx, &opt);
  if (ret == 0) ret = dd_wait_stop(ctx);
  publish(nullptr);
  dd_close(ctx);
  dd_block_exit();
  dd_opt_free(&opt);
  LOG_DBG("<== ret=%d\n", ret);
  log2_exit(nullptr);
  app_opt_exit(ret);
  return ret;
}

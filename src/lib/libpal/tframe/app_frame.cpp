/*
 * Runs a program's startup and shutdown around the hooks in g_app. app_opt_init starts the logger
 * first, then the platform library, publishes the start time and pid as environment variables and
 * records the command line. Only when an option hook is set does it call that hook and then
 * app_opt_set. app_opt_set finds and reads the settings file, lets the parsed options override the
 * logger, calls the settings hook, applies key=value options and prints the banner. It then ends
 * the process for the dump, stdio-loop and shell modes, runs the init and check hooks, and may
 * daemonize; app_opt_exit frees every text in g_app_opt.
 */
#include "libpal/tframe/app_frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_timefmt.h"
#include "libpal/os/os_trust.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

app_opt g_app_opt;

namespace {

// The OS text of the banner's command-line line, read once.
const char* os_get_info_cached() {
  // Static, so the OS text is asked for once per process; a failed query leaves it empty.
  static char text[1024];
  static bool done = false;
  if (!done) {
    if (os_get_info(text, sizeof text) != 0) text[0] = 0;
    str_trim(text);
    done = true;
  }
  return text;
}

char* replace_text(char*& field, const char* value) {
  // The value is copied before the old text is freed, so it may point into that text; a null value
  // leaves the field null.
  char* copy = value ? os_strdup(value) : nullptr;
  os_free(field);
  field = copy;
  return field;
}

// The executable's directory, the logger's defaults and the configuration
// file. The configuration never comes from the working directory: it is
// the path the options named, or the default name beside the executable.
void app_init_env(char* exe_dir, size_t size) {
  if (os_exe_get_dir(exe_dir, size) != 0) exe_dir[0] = 0;
  if (g_app_opt.chdir_exe && os_chdir(exe_dir) != 0) LOG_ERRNO("os_chdir(%s) error: ", exe_dir);
  // No path was given, so the default name g_app.app_conf_file is resolved beside the executable.
  if (!g_app_opt.conf_file) {
    // clang-format off
    OS_ASSERT(g_app.app_conf_file!=NULL);
    // clang-format on
    char path[PATH_WORK];
    os_exe_get_path(path, sizeof path, g_app.app_conf_file);
    replace_text(g_app_opt.conf_file, path);
  }
  char* settings = app_conf_read(g_app_opt.conf_file);
  // The file's text, possibly null, goes to the logger's defaults with "info" as the level name.
  log2_init_defaults("info", settings);
  os_free(settings);
  log2_set_level_env(nullptr);
}

[[noreturn]] void run_shell_target() {
  const char* dbg = os_getenv("ZQ_SH_DBG");
  // Unless ZQ_SH_DBG holds a non-zero number, the console switch gets 0 before the shell hook
  // runs.
  if (!dbg || str_atoi(dbg) == 0) log2_ioctl(nullptr, LOG2_CTL_CONSOLE_ON, reinterpret_cast<void*>(0), 0);
  // clang-format off
  OS_ASSERT(g_app.shell_connet_cmd!=NULL);
  // clang-format on
  g_app.shell_connet_cmd(g_app_opt.shell_cmd, g_app_opt.shell_num, g_app_opt.shell_target);
  // Whatever the hook returns, the process ends here.
  exit(0);
}

}  // namespace

char* app_conf_read(const char* path) {
  struct stat st;
  // A path that lstat cannot find gives null with nothing said; lstat looks at a link itself, not
  // its target.
  if (!path || lstat(path, &st) != 0) return nullptr;
  char why[512];
  char* text = os_cat_trusted(path, why, sizeof why);
  // Said where the user reads it: the run goes on without the settings.
  if (!text)
    os_color_write_line(stderr, 0, "warning: settings file [%s] refused: %s; none of it is used\n", path,
                        why);
  return text;
}

int app_baner() {
  char banner[256];
  str_sprintf_s(banner, sizeof banner, "%s-%s-%s v%s (%s) - %s", g_app.app_name, g_app.os_name,
                g_app.arch_name, g_app.app_ver, g_app.app_ver_date, g_app.app_desc);
  // Logged only for a daemon or when asked; printed unless quiet.
  if (g_app_opt.daemon || g_app_opt.log_banner) {
    LOG_DBG("%s\n", banner);
    if (g_app_opt.show_cmdline)
      PL_LOG(LOG2_DBG | LOG2_F_BSV, "cmdline=[%s] os=[%s]\n", g_app.cmdline, os_get_info_cached());
  }
  if (!g_app_opt.quiet) {
    printf("%s\n", banner);
    if (g_app.app_notice) printf("%s\n", g_app.app_notice);
    if (g_app_opt.daemon) printf("daemon startup is complete, press any key to continue\n");
    fflush(stdout);
  }
  return 0;
}

int app_opt_set() {
  LOG_VERB("==>\n");
  // clang-format off
  OS_ASSERT(g_app.app_name!=NULL);
  OS_ASSERT(g_app.app_desc!=NULL);
  OS_ASSERT(g_app.app_ver!=NULL);
  OS_ASSERT(g_app.app_ver_date!=NULL);
  // clang-format on
  char exe_dir[PATH_WORK];
  app_init_env(exe_dir, sizeof exe_dir);

  // These come after app_init_env, so an option overrides the logger defaults taken from the
  // settings file.
  if (g_app_opt.log_file) log2_set_file(nullptr, g_app_opt.log_file);
  if (g_app_opt.syslog_url) {
    log2_ioctl(nullptr, LOG2_CTL_SYSLOG_URL, g_app_opt.syslog_url, 0);
    log2_ioctl(nullptr, LOG2_CTL_SYSLOG_ON, reinterpret_cast<void*>(1), 0);
  }
  if (g_app_opt.log_level) log2_set_level_str(nullptr, g_app_opt.log_level);
  if (os_access(g_app_opt.conf_file, R_OK) != 0) LOG_VERB("Load default %s\n", g_app.app_conf_file);

  if (g_app.conf_proc) g_app.conf_proc(g_app_opt.conf_file);
  // The key=value options are applied after the settings hook has run.
  if (g_app_opt.opts) {
    os_opt_apply(g_app_opt.opts);
    os_opt_free(g_app_opt.opts);
  }
  // It comes after the logger settings, so the banner is logged where they say.
  app_baner();

  // Dump mode ends the process even when there is no dump hook.
  if (g_app_opt.conf_dump) {
    if (g_app.conf_dump_proc) {
      char* text = g_app.conf_dump_proc();
      printf("%s", text ? text : "");
      fflush(stdout);
      os_free(text);
    } else {
      LOG_ERR("g_app.conf_dump_proc = NULL!\n");
    }
    exit(0);
  }
  if (g_app_opt.stdio_loop) {
    // clang-format off
    OS_ASSERT(g_app.shell_stdio_loop!=NULL);
    // clang-format on
    g_app.shell_stdio_loop(g_app_opt.stdio_loop);
    exit(0);
  }
  if (g_app_opt.shell_target) run_shell_target();

  if (g_app.init_proc) g_app.init_proc();
  // A negative check ends the process with status 1; missing root privileges only produce a
  // warning.
  if (g_app.check_proc && g_app.check_proc() < 0) exit(1);
  if (g_app_opt.need_root && !os_is_root())
    LOG_WARN("%s privileges are required to run the program\n", "root");
  // A relative dump directory is joined to the executable's directory; an empty one is kept as it
  // is.
  if (g_app_opt.dump_dir && g_app_opt.dump_dir[0] && !path_is_absolute(g_app_opt.dump_dir)) {
    char path[PATH_WORK];
    replace_text(g_app_opt.dump_dir, path_join(path, sizeof path, exe_dir, g_app_opt.dump_dir));
  }
  os_painc_set_dump_dir(g_app_opt.dump_dir, g_app.app_name);
  if (g_app_opt.daemon) {
    os_daemonize();
    // The background process is a new process: it needs its own signal
    // thread, which the fork did not carry over.
    os_panic_init();
    os_thread_name_set("main");
  }
  return 0;
}

int app_opt_init(int argc, char** argv) {
  // The logger starts before the first log call below and before the platform library.
  app_log_start();
  LOG_VERB("==>\n");
  pl_init();
  os_thread_name_set("main");
  char now[64];
  os_setenv("proc_start_time", os_time_fmt_now(6, now, sizeof now), 1);
  os_setenv_fmt("pid", "%u", static_cast<unsigned>(getpid()));
  if (g_app.start_proc) g_app.start_proc();
  if (argv) str_argv_to_cmdline(argc, argv, g_app.cmdline, sizeof g_app.cmdline);
  // Without an option hook the settings step is skipped entirely.
  if (g_app.opt_proc) {
    g_app.opt_proc(argc, argv);
    app_opt_set();
  }
  LOG_VERB("<==\n");
  return 0;
}

int app_opt_exit(int status) {
  // The hook is cleared before it runs, so a repeated or nested call does not run it again.
  if (auto proc = g_app.exit_proc) {
    g_app.exit_proc = nullptr;
    proc(status);
  }
  for (char** text :
       {&g_app_opt.conf_file, &g_app_opt.log_level, &g_app_opt.log_file, &g_app_opt.syslog_url,
        &g_app_opt.shell_target, &g_app_opt.user_text1, &g_app_opt.shell_cmd, &g_app_opt.user_text2,
        &g_app_opt.user_text3, &g_app_opt.user_text4, &g_app_opt.dump_dir, &g_app_opt.user_text5})
    os_free(*text);
  // Zeroing also clears the flags and opts, so the record starts empty for any later init.
  g_app_opt = app_opt{};
  os_thread_name_del();
  pl_exit();
  return 0;
}

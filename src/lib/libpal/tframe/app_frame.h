// The application frame: the process-wide record g_app that a program fills
// before main's first call, and the calls around main.
//
//   g_app.app_name = "zqdd"; ... g_app.sig_proc = my_sig_callback;
//   app_opt_init(argc, argv);   // starts the platform library
//   ...
//   app_opt_exit(status);       // ends it
//
// pl_init adds the host identity; the crash and signal handler reads the
// name, version, signal hook and exit_on_signal; structured log records copy
// the identity fields. g_app_opt holds what an option hook parsed; the
// settings step app_opt_set applies it.
#pragma once

#include <cstdint>

struct os_opt;

struct app_info {
  const char* app_name;
  const char* app_ver;       // "1.7.7.0"
  const char* app_ver_date;  // "2025-11-27"
  const char* app_desc;
  const char* app_notice;  // optional second banner line
  char cmdline[4096];      // the arguments joined for display
  const char* os_name;     // "linux"
  const char* arch_name;   // the processor the program is built for
  uint64_t sid;            // host id (first MAC address)
  uint64_t bid;            // boot time, wall-clock seconds
  uint64_t start_time;     // monotonic milliseconds at start
  char hostname[128];
  int64_t stime;  // wall-clock seconds at start
  uint16_t app_id;
  uint8_t os_id;
  uint8_t arch_id;
  uint32_t ver_id;  // 1.7.7.0 is 0x01070700
  // Default configuration file, relative to the executable's directory.
  const char* app_conf_file;
  // Set when start-up is complete; terminate signals then end the process
  // unless the signal hook handled them.
  int32_t exit_on_signal;
  int (*shell_stdio_loop)(int mode);
  int (*shell_connet_cmd)(const char* cmd, int num, const char* target);
  int (*opt_proc)(int argc, char** argv);  // fills g_app_opt
  int (*conf_proc)(const char* conf_file);
  char* (*conf_dump_proc)();  // a new text (os_free) dumping the configuration
  int (*init_proc)();
  int (*check_proc)();  // negative ends the process with status 1
  // Asked first about SIGINT, SIGQUIT, SIGTERM and SIGUSR1; 0 means
  // handled. Runs on the signal thread, not in signal context.
  int (*sig_proc)(int sig);
  int (*start_proc)();
  int (*exit_proc)(int status);
};

extern app_info g_app;

// Settings an option hook collects. Every text is owned by the record
// (os_malloc'ed) and freed by app_opt_exit.
struct app_opt {
  os_opt* opts;  // key=value table applied and freed by the settings step
  char* conf_file;
  char* log_level;
  char* log_file;
  char* syslog_url;
  int daemon;
  int quiet;  // no banner on standard output
  int conf_dump;
  int need_root;
  int show_cmdline;
  int log_banner;
  int chdir_exe;
  char* shell_target;
  int stdio_loop;  // non-zero selects the stdio loop with this mode
  int shell_num;
  char* user_text1;
  char* shell_cmd;
  char* user_text2;
  char* user_text3;
  char* user_text4;
  char* dump_dir;  // crash-dump directory
  char* user_text5;
};

extern app_opt g_app_opt;

// The first call of main: starts the platform library, names the thread
// "main", sets the environment variables proc_start_time and pid, calls
// start_proc, records the command line and runs the option hook and the
// settings step. Returns 0.
int app_opt_init(int argc, char** argv);

// The last call of main: exit_proc (once), frees g_app_opt, drops the
// thread's name and stops the platform library. Returns 0.
int app_opt_exit(int status);

// The settings step (see above). Ends the process itself in the dump,
// stdio-loop and shell modes and after a failed check. Returns 0.
int app_opt_set();

// Builds, logs and prints the banner
// "<name>-<os>-<arch> v<ver> (<date>) - <desc>". Returns 0.
int app_baner();

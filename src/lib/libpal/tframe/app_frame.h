// The application frame: the calls around main over the process-wide record
// g_app (libpal/app_info.h) that a program fills before main's first call.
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

#include "libpal/app_info.h"
#include "libpal/tframe/app_log.h"

struct os_opt;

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

// The program's settings file as text (os_free), or null: when there is no
// file (nothing said), or when another user could have changed it (the file
// or a directory above it; os_open_trusted): then none of it is used, and
// one line on standard error says why.
char* app_conf_read(const char* path);

// Builds, logs and prints the banner
// "<name>-<os>-<arch> v<ver> (<date>) - <desc>". Returns 0.
int app_baner();

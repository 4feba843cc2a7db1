// The application record g_app: who the program is (filled by the program
// before its first call), where it runs (filled by pl_init) and the hooks the
// application frame and the signal handler call. It lives in the platform
// core because start-up, the crash lines and the structured records read it;
// the application frame (libpal/tframe/app_frame.h) adds the calls around
// main.
#pragma once

#include <cstdint>

struct app_info {
  const char* app_name;
  const char* app_ver;       // "1.7.7.0"
  const char* app_ver_date;  // "2025-11-27"
  const char* app_desc;
  const char* app_notice;  // optional second banner line
  char cmdline[4096];      // the arguments joined for display
  const char* os_name;     // "linux"
  const char* arch_name;   // the processor the program is built for
  uint64_t sid;            // host id (first MAC address), set by pl_host_id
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

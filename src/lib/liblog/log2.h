// The logger: the log call and the logger behind it.
//
// Every module reports through the LOG_* macros of libpal/pal_log.h; the
// logger takes those calls through the platform library's hook, which it
// installs at its start (log2_start, and whenever a logger is made), and has
// calls of its own with an explicit logger. A message passes when its level
// is at most the logger's level. The logger builds one line with the
// prefixes its prefix flags select and writes it to its outputs: two level
// callbacks, the console (standard error), a log file and a syslog server;
// the output kinds of the libraries above it (structured records, pcap log
// files) register through liblog/log_out.h.
//
// A null logger means the global one, created on first use. Log calls never
// recurse: a call made by the same thread from inside the logger's output
// path returns 0 without output. errno is the same after a log call as
// before it. A crit message ends the process with status 1 once every output
// has been written and the logger's lock released, unless LOG2_F_NOEXIT.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/pal_log.h"

struct log2_ctx;
struct log_file;
struct os_timespec;

// Log calls. Return the formatted message's length, 0 when it was filtered,
// dropped as nested or handed to the hook, -1 when formatting failed (the
// line is still written) or the global logger has been shut down.
int log2_printf(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                 const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));
// Unformatted text; ignores the hook; returns 0.
int log2_puts(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
              const char* text);

// The hook shape: (flags, tag, file, line, function, errno value, format, args).
using log2_hook_fn = int (*)(uint32_t flags, const char* tag, const char* file, int line, const char* func,
                             int eno, const char* fmt, va_list ap);
// Relays into the global logger; with LOG2_F_ERRNO errno is set to eno first.
int log2_vprintf_hook(uint32_t flags, const char* tag, const char* file, int line, const char* func, int eno,
                      const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));
// The log function handed to block plug-ins.
int log2_plugin_printf(uint32_t flags, const char* tag, const char* file, int line, const char* func, int eno,
                       const char* fmt, ...) __attribute__((format(printf, 7, 8)));
// Installs (or clears with null) a hook that receives every call instead.
int log2_set_hook(log2_ctx* lg, log2_hook_fn hook);

// Sends a finished line to the text outputs (len -1: its string length; raw
// may be null).
int log2_output(log2_ctx* lg, uint32_t flags, const char* tag, const char* line, int len, const char* raw);
int log2_write_line(log2_ctx* lg, uint32_t flags, const char* tag, const char* line, int len);

// Installs the platform library's log hook, which relays into the global
// logger. Making a logger does it too; a program calls it first thing so
// that the platform's start-up steps reach the logger. Returns 0.
int log2_start();

// Objects.
log2_ctx* log2_new();
log2_ctx* log2_get(log2_ctx* lg);
// Closes the outputs and frees the logger. For the global one (null) it also
// shuts logging down for good: later calls return -1. Returns 0.
int log2_exit(log2_ctx* lg);
// Lets the global logger come back after log2_exit(null): the next call
// creates it anew. For a library that is started again after its exit.
// Returns 0.
int log2_restart();
// The logger a configuration call sets up: the global one unless it has
// been configured already, then a new one (null when out of memory).
log2_ctx* log2_conf_target();

// Settings and queries.
int log2_set_level(log2_ctx* lg, int level);             // level and console level
int log2_set_level_str(log2_ctx* lg, const char* name);  // -1 for an unknown name
int log2_get_level(log2_ctx* lg);
const char* log2_get_level_name(log2_ctx* lg);
const char* log2_get_last_msg(log2_ctx* lg);  // the most recent lines (1 KiB)
int log2_set_file(log2_ctx* lg, const char* name);
log_file* log2_get_file_out(log2_ctx* lg);
int log2_get_file_fd(log2_ctx* lg);
int log2_is_busy(log2_ctx* lg);
int log2_set_thread_name(const char* name);  // null removes it

struct log2_info {
  int level;
  uint32_t prefix;
  int console_on;
  int file_on;
  const char* file_path;
  int file_max_size;
  int syslog_on;
  const char* syslog_url;
  const char* bsv_url;
};
int log2_get_info(log2_ctx* lg, log2_info* out);
// A new text (os_free it) describing the settings; URLs without passwords.
char* log2_dump_info(log2_ctx* lg);

// Level callbacks: (level, tag, line, length).
using log2_level_cb = void (*)(int level, const char* tag, const char* line, int len);

// Settings of log2_ioctl. Numbers travel in the argument word itself
// ((void*)(intptr_t)n), texts as pointers. Returns 0 unless said otherwise.
enum : int {
  LOG2_CTL_LEVEL = 1,               // level number
  LOG2_CTL_PREFIX = 2,              // prefix flags
  LOG2_CTL_LEVEL_NAME = 3,          // level by name
  LOG2_CTL_CONSOLE_LEVEL_NAME = 4,  // console level by name
  LOG2_CTL_PREFIX_TEXT = 5,         // prefix flags as text ("time|tid|func")
  LOG2_CTL_CB_HIGH = 6,             // callback for levels above 4
  LOG2_CTL_CB_LOW = 7,              // callback for levels 4 and below
  LOG2_CTL_GET_LEVEL = 8,           // stores the level in *(int32_t*)arg (-1 when arg_len < 4)
  LOG2_CTL_FILE_OPEN = 20,          // open the log file
  LOG2_CTL_FILE_DIR = 21,           // log directory
  LOG2_CTL_FILE_SIZE = 22,          // maximum file size (>= 1024)
  LOG2_CTL_FILE_NUM = 23,           // file count
  LOG2_CTL_FILE_KEY = 24,           // file key
  LOG2_CTL_BSV_URL = 30,            // record output URL
  LOG2_CTL_SYSLOG_URL = 31,         // syslog URL
  LOG2_CTL_CONSOLE_ON = 40,         // console on/off
  LOG2_CTL_FILE_ON = 42,            // file on/off
  LOG2_CTL_SYSLOG_ON = 43,          // syslog on/off
};
// Codes 20 to 31 change outputs under the logger's mutex, between lines.
int log2_ioctl(log2_ctx* lg, int code, const void* arg, int arg_len);

// The line layout "time|tid|func" on lg (null: the global logger).
int log2_set_default_flags(log2_ctx* lg);
// The level named by the environment variable ZQ_LOG_LEVEL, when it is set
// (an unknown name changes nothing). Returns log2_set_level_str's result, or
// 0 when the variable is unset.
int log2_set_level_env(log2_ctx* lg);

// The logger's own diagnostics on standard error, when the echo is on.
void log2_echo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log2_echo_set(bool on);
// Switches the echo on when ZQ_LOG_DBG holds a nonzero integer.
void log2_echo_from_env();

// Level names.
int log_level_from_name(const char* name);  // "verb" .. "crit"; -1 unknown
const char* log_level_to_name(int value);
int log_ulevel_from_name(const char* name);  // "VERB" .. "CRIT"
const char* log_level_to_uname(int value);
const char* log_level_to_syslog_name(int value);  // "debug" .. "error"
const char* log2_level_names_text();              // "verb|dbg|info|noti|warn|err|crit"
const char* log2_level_values_text();
uint32_t log_flags_2_int(const char* text);  // "time|tid|func|..." -> prefix flags
int log2_pick_level(int chosen, int failed, int level_a, int level_b);
int log2_pick_level_timed(int timed, int failed, uint64_t* start, int level_a, int level_b);

// Replaces the clock of the time prefixes; null restores the wall clock.
// For tests that compare lines byte for byte.
void log2_set_time_source(void (*now)(os_timespec* out));

// The configuration of a logger from a settings file is the application
// frame's (it reads the configuration library): declared there.
#include "libpal/tframe/log2_conf.h"

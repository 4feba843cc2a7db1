// The platform library's log call and the hook that carries it to a logger.
//
// Every module reports through the LOG_* macros: a flags word, a short module
// tag, its source position and a printf format. The low byte of the flags is
// the level (smaller is more severe); the bits above it switch extras. The
// platform library does not know the logger above it: the logger installs a
// hook at its start (pal_log_set_hook), as SQLite's SQLITE_CONFIG_LOG takes a
// function and its argument, and every call goes to that hook. Until a hook
// is set, or in a program without a logger, a line goes to standard error in
// the text the logger's console shows with its defaults (level dbg, the
// prefixes "time|tid|func", colours on a terminal); a crit line ends the
// process there too. errno is the same after a log call as before it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct os_timespec;

enum : uint32_t {
  LOG2_CRIT = 2,
  LOG2_ERR = 3,
  LOG2_WARN = 4,
  LOG2_NOTI = 5,
  LOG2_INFO = 6,
  LOG2_DBG = 7,
  LOG2_VERB = 8,
  LOG2_F_ERRNO = 0x100,     // append the text of the caller's errno
  LOG2_F_NOEXIT = 0x200,    // a crit message does not end the process
  LOG2_F_BSV = 0x400,       // also send as a structured record
  LOG2_F_BSV_ONLY = 0x800,  // structured record only: no text line, no exit
};

// Prefix flags of a line.
enum : uint32_t {
  LOG_PREFIX_TID = 0x1,        // "[%u] "
  LOG_PREFIX_TIME = 0x2,       // "%02d:%02d:%02d "
  LOG_PREFIX_FUNC = 0x4,       // "%s(): "
  LOG_PREFIX_FILE = 0x8,       // "[%s:%d] "
  LOG_PREFIX_BASENAME = 0x10,  // with 0x8: the file's base name
  LOG_PREFIX_COLOUR = 0x20,    // console colours by level
  LOG_PREFIX_TIME_MS = 0x40,   // "%02d:%02d:%02d.%03d " (when 0x2 is clear)
  LOG_PREFIX_TNAME = 0x80,     // "[%s] " thread name
  LOG_PREFIX_DEFAULT = 0x27,
};

// What a logger hands the platform library. Every member but vlog may be
// null. ctx is passed back to each of them.
struct pal_log_hook {
  // One log call: returns what the call returns (the formatted message's
  // length, 0 when filtered, -1 when logging is shut down).
  int (*vlog)(void* ctx, uint32_t flags, const char* tag, const char* file, int line, const char* func,
              const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));
  // pl_init's steps: logging may come back after pl_exit shut it down, and
  // its level follows the environment.
  void (*restart)(void* ctx);
  void (*level_from_env)(void* ctx);
  // pl_exit: logging shuts down for good (until a restart).
  void (*shut_down)(void* ctx);
  void* ctx;
};

// Installs the hook (the logger's start); null goes back to standard error.
// The hook must outlive every later log call.
void pal_log_set_hook(const pal_log_hook* hook);
const pal_log_hook* pal_log_get_hook();

// The log call. Returns what the hook returns; without a hook the message's
// length, or 0 when its level is above dbg or it is a record-only message.
int pal_log_printf(uint32_t flags, const char* tag, const char* file, int line, const char* func,
                   const char* fmt, ...) __attribute__((format(printf, 6, 7)));
int pal_log_vprintf(uint32_t flags, const char* tag, const char* file, int line, const char* func,
                    const char* fmt, va_list ap) __attribute__((format(printf, 6, 0)));

// The hook's life steps as pl_init and pl_exit take them; nothing without
// a hook.
void pal_log_restart();
void pal_log_level_from_env();
void pal_log_shut_down();

// Appends to line (size bytes) the prefixes that `prefix` selects, in the
// order time, thread id, thread name, file, function.
void pal_log_add_prefix(char* line, size_t size, uint32_t prefix, const os_timespec& now, const char* file,
                        int lineno, const char* func, uint64_t tid);
// The console colour of a level under the prefix flags (0: plain).
int pal_log_colour(uint32_t prefix, int level);

// The tag a source file logs under; a file defines LOG_TAG before its
// includes to log under its own module's tag.
#ifndef LOG_TAG
#define LOG_TAG "pal"
#endif

#define PL_LOG(flags, ...) pal_log_printf((flags), LOG_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_VERB(...) PL_LOG(LOG2_VERB, __VA_ARGS__)
#define LOG_DBG(...) PL_LOG(LOG2_DBG, __VA_ARGS__)
#define LOG_INFO(...) PL_LOG(LOG2_INFO, __VA_ARGS__)
#define LOG_NOTI(...) PL_LOG(LOG2_NOTI, __VA_ARGS__)
#define LOG_WARN(...) PL_LOG(LOG2_WARN, __VA_ARGS__)
#define LOG_ERR(...) PL_LOG(LOG2_ERR, __VA_ARGS__)
#define LOG_CRIT(...) PL_LOG(LOG2_CRIT, __VA_ARGS__)
// Error level with the text of errno appended; formats end in ": ".
#define LOG_ERRNO(...) PL_LOG(LOG2_ERR | LOG2_F_ERRNO, __VA_ARGS__)

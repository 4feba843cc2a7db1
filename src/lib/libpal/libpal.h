// Start and end of the platform library.
//
// pl_init prepares the process once: log level from ZQ_LOG_LEVEL (through
// the logger's hook, libpal/pal_log.h), limits and umask, random seeds, the
// crash and signal handling, SIGPIPE ignored, memory facts, and the host
// identity in g_app (the host id on first use: pl_host_id). The application
// frame and the block layer both call it; whichever comes first does the
// work. pl_exit undoes what can be undone (thread names, the logger through
// its hook, file layers) so that a later pl_init starts everything again.
// Both run on the main thread, before other threads start and after they end.
#pragma once

#include <cstdint>

// This build's operating system and processor, as the application record
// and the crash lines name them, with their numbers in the structured-record
// tables.
inline constexpr const char* PL_OS_NAME = "linux";
inline constexpr uint8_t PL_OS_ID = 2;
#if defined(__x86_64__)
inline constexpr const char* PL_ARCH_NAME = "x86_64";
inline constexpr uint8_t PL_ARCH_ID = 2;  // "x64"
#elif defined(__aarch64__)
inline constexpr const char* PL_ARCH_NAME = "aarch64";
inline constexpr uint8_t PL_ARCH_ID = 10;  // "arm64"
#else
#error "unsupported processor"
#endif

// Returns 0, always; a second call without pl_exit only logs "==>".
int pl_init();
// Limits and umask, seeds, crash and signal handling. Returns 0.
int pl_init_env();
// g_app.sid, read from the MAC addresses by the first call (of any thread)
// unless already set.
uint64_t pl_host_id();
// Returns 0; does nothing unless started.
int pl_exit();
int pl_exit_env();
// pl_exit, then exit(code) with exit handlers.
[[noreturn]] void pl_exit_process(int code);
// _exit(code): no exit handlers, no flushing.
[[noreturn]] void os_exit_fast(int code);

// Path of a configuration file into dst (4096 bytes): "<exe dir>/conf/<name>"
// when that conf directory exists, else "<exe dir>/<name>". Returns dst.
char* pl_conf_path(char* dst, const char* name);

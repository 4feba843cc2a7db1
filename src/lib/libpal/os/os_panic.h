// Crash and signal handling.
//
// Two kinds of signals reach the process:
// - Crash signals (SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV) keep a real
//   handler. It runs in signal context, so it only writes preformatted text
//   with write(2) to standard error and ends the process with _exit(254) --
//   or, once a dump directory is set, lets the default action write a core
//   file there. It never enters the logger, a lock or the allocator.
// - SIGTERM, SIGQUIT, SIGINT and SIGUSR1 are blocked in every thread and
//   taken by one dedicated thread (through a signalfd), which calls
//   os_panic_handler in ordinary thread context. The application's signal
//   hook (g_app.sig_proc) may therefore log, lock and allocate.
//   A terminate signal that the process started with ignored (SIG_IGN: a
//   background job of a shell, nohup) is left as it is, ignored and
//   unblocked: it never reaches the hook.
//
// os_panic_init blocks the four signals in the calling thread; call it (via
// pl_init) before starting other threads so that they inherit the mask.
// A forked child gets the four signals unblocked again (so that programs it
// runs can be stopped); a child that goes on with the library calls
// os_panic_init again to get its own signal thread.
#pragma once

#include <cstddef>

// Installs the crash handler and starts the signal thread (once per
// process; later calls only block the signals in the calling thread).
// Returns 0.
int os_panic_init();

// Treats one signal in thread context: the application's hook first (0
// means handled); then a crash signal ends the process (254, or a core file
// with a dump directory); a terminate signal ends it with 253 once
// g_app.exit_on_signal is set; SIGCHLD reaps ended children; anything else
// is logged as unprocessed.
void os_panic_handler(int sig);

// True for SIGINT, SIGQUIT and SIGTERM.
bool os_sig_is_exit(int sig);

// True when a terminate signal that the signal thread takes has reached the
// process and is still pending. One the thread is handling is waited for,
// so a false answer means that every such signal that came before the call
// has been through the hook (and the process's stop, if any, is asked for).
// Not for the hook itself, which would wait for its own end.
bool os_sig_exit_pending();

// The kernel core pattern for a dump directory, "<dir>/%e-%p-%t-%c.core",
// into out. The pattern goes into a system-wide setting that the kernel
// runs as a program when it starts with '|', so only an absolute, existing
// directory without '|', '%' or blanks is taken. 0, or -1 (logged) when
// the directory is refused or the pattern does not fit.
int os_panic_core_pattern(const char* dir, char* out, size_t size);

// Raises the core-size limit, keeps dir as the dump directory and writes
// its core pattern to /proc/sys/kernel/core_pattern (a failed write is only
// logged). 0, or -1 when dir is refused or the limit cannot be raised.
int os_panic_init_core_dump(const char* dir);

// Sets up the dump directory of a root process and keeps its last 10 core
// files. -1 when not root or when the directory is refused; 0 otherwise
// (also for an empty or null dir, which changes nothing).
int os_painc_set_dump_dir(const char* dir, const char* app_name);

// A function called by the crash handler before the process ends. It runs
// in signal context: it may only do async-signal-safe work.
void os_panic_set_hook(void (*hook)(int sig));

// The stack text printed by the logging-context dump.
const char* os_panic_get_stack_info();

// Named threads.
//
// Every thread of the system starts through os_thread_init2 (the signal
// thread through os_thread_start_bare): it runs under a
// registered name (tid_name.h) and hands a joinable handle back to its
// starter. The starter either waits for the thread (os_thread_wait) and then
// releases the handle (os_thread_exit), or releases it at once and lets the
// thread run on detached. Whichever of the two sides lets go of the handle
// last frees it.
//
// Stopping a thread: every thread function is written to stop on its own
// when asked (a stop flag it checks, waits in short slices on a pcond). A
// starter asks, waits with a time-out, and only as a last resort calls
// os_thread_kill. Cancellation interrupts the thread at its next
// cancellation point: locks it holds stay held and memory it owns leaks, so
// nothing may rely on it for an orderly stop.
#pragma once

#include <cstdint>

struct os_thread;

using os_thread_fn = void* (*)(void* arg);

// Starts fn(arg) on a new thread registered as `name` (at most 255
// characters are kept). stack_size 0 takes ZQ_THREAD_STACK_SIZE, else 256
// KiB. attr, when given, points to two words kept with the start record.
// Returns the handle, or null (logged) when the thread could not start.
os_thread* os_thread_init2(const char* name, os_thread_fn fn, void* arg, uint32_t stack_size,
                           const uint32_t* attr);
os_thread* os_thread_init(const char* name, os_thread_fn fn, void* arg, uint32_t stack_size);

// Starts fn(arg) detached, with the stack of os_thread_init2 but no handle
// and no name: the new thread allocates nothing, since a thread's first
// allocation (or free) makes it a heap arena of its own, a 64 MiB
// reservation. For a thread that sleeps until it has work; it registers its
// name then. 0, or -1 (logged).
int os_thread_start_bare(os_thread_fn fn, void* arg);

// Waits for the thread to end: timeout_ms -1 waits without limit, otherwise
// -2 is returned once that many milliseconds have passed (0: at once when
// the thread still runs). On 0 the thread is joined and *result (when given)
// holds fn's return value. A handle already joined or detached gives 0 with
// a null result. -1 when the join failed (the thread is then detached).
int os_thread_wait(os_thread* t, int timeout_ms, void** result);

// Releases the starter's side of the handle; the handle must not be used
// afterwards. A thread not yet joined is detached. 0 when this call freed
// the handle (the thread is done with it), -1 when the thread still holds
// it and frees it as it ends.
int os_thread_exit(os_thread* t);

// Last resort (see above): cancels a thread that still runs and was neither
// joined nor detached. 0 when the cancel was sent, else -1.
int os_thread_kill(os_thread* t);

// os_thread_wait; when that fails, os_thread_kill; then os_thread_exit.
// Returns the wait's result.
int os_thread_wait_kill_exit(os_thread* t, int timeout_ms, void** result);

// The start routine of every thread (for pthread_create only).
void* os_thread_entry(void* start);

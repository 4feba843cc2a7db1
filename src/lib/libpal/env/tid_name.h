// Thread and process ids, and the thread-name registry.
//
// A thread registers a name when it starts; log lines show it as the name,
// "_", four hex digits that tell apart threads of one name started at
// different moments, "_" and the kernel thread id ("dd_work_3fa2_4711").
// A thread without a name shows its id alone.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t os_gettid();
uint64_t os_getpid();

// Creates the registry (idempotent; also re-creates it after
// os_thread_name_exit). 0, or -1 when creation failed.
int os_thread_name_init();
// Registers `name` for the calling thread, replacing an earlier one.
// 0, or -1 when the registry is unusable.
int os_thread_name_set(const char* name);
// The calling thread's display name, written into buf and returned.
char* os_thread_name_get(char* buf, size_t size);
// Removes the calling thread's name; 0.
int os_thread_name_del();
// Frees the registry; safe to call more than once.
void os_thread_name_exit();

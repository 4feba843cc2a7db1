// Shared pieces of the fuzz targets: a quiet logger, a private scratch
// directory and the way a target reports a broken property.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/os/os_file.h"

// The signals a crash raises. The fuzzer (and under it the sanitizers)
// catches them to keep the input that crashed.
inline constexpr int kFuzzCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Starts a target. Every log call goes to a hook that only formats the
// message (so that a bad format argument still shows under the sanitizers)
// and drops it; a crit message then no longer ends the process. The platform
// library is started as the program starts it, but the crash signals are
// handed back to whoever had them before: the library's own crash handler
// ends the process with status 254, which would hide a crash from the fuzzer
// (no input kept, nothing reported). The library starts only once, so it
// takes them no more. Call once, before anything logs or starts the library.
void fuzz_init();

// A directory of this process's own, created on first use and removed at
// exit; the targets that need files write them there.
const std::string& fuzz_scratch_dir();

// Writes len bytes to path (created or truncated); aborts when it cannot.
void fuzz_write_file(const std::string& path, const uint8_t* data, size_t len);

// Writes the input to path and opens it for reading, as an image reader
// is handed its file; nullptr when the open fails.
os_file* fuzz_open_file(const std::string& path, const uint8_t* data, size_t len);

// Prints the broken property and aborts, which the fuzzer and the replay
// runner both report as a finding.
[[noreturn]] void fuzz_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(cond, ...)          \
  do {                                 \
    if (!(cond)) fuzz_fail(__VA_ARGS__); \
  } while (0)

// Runs a fuzz target over files instead of fuzzing: each argument is a file
// or a directory whose files (recursively, in name order) are fed once to
// LLVMFuzzerTestOneInput. A finding aborts through the target's own checks or
// the sanitizers, so the exit status tells the corpus apart from a fault.
// The crash handlers must end as they were at the start: a target that let
// the library take them would turn a crash into the library's exit status,
// and under the fuzzer it would keep no input.
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace fs = std::filesystem;

namespace {

void* handler_of(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(sa.sa_sigaction) : reinterpret_cast<void*>(sa.sa_handler);
}

}  // namespace

int main(int argc, char** argv) {
  void* host[std::size(kFuzzCrashSignals)];
  for (size_t i = 0; i < std::size(kFuzzCrashSignals); ++i) host[i] = handler_of(kFuzzCrashSignals[i]);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (const auto& e : fs::recursive_directory_iterator(arg))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(arg)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), bytes.size());
    // A copy of exactly the input's size, so that ASan sees reads past it.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    uint8_t* p = data.empty() ? nullptr : data.data();
    LLVMFuzzerTestOneInput(p, data.size());
  }
  std::fprintf(stderr, "%zu inputs replayed\n", files.size());
  for (size_t i = 0; i < std::size(kFuzzCrashSignals); ++i)
    if (handler_of(kFuzzCrashSignals[i]) != host[i]) {
      std::fprintf(stderr, "the target took the handler of signal %d (%s): a crash would not reach the fuzzer\n",
                   kFuzzCrashSignals[i], strsignal(kFuzzCrashSignals[i]));
      return 1;
    }
  return 0;
}

// A libFuzzer target that crashes on purpose, for the test of run.sh; it is
// built only by that test. Every input of one byte or more raises SIGSEGV.
// With -DCRASH_HIDDEN a handler of its own first turns the crash into exit
// status 254, as a program's crash handler does: libFuzzer then keeps no
// input and only counts the crash. With -DCRASH_NONE it never crashes.
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t size) {
#if defined(CRASH_HIDDEN)
  static const bool installed = (signal(SIGSEGV, [](int) { _exit(254); }), true);
  (void)installed;
#endif
#if !defined(CRASH_NONE)
  if (size > 0) raise(SIGSEGV);
#else
  (void)size;
#endif
  return 0;
}

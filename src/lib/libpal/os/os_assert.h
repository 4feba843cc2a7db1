// The two kinds of assertion every module uses.
//
// OS_ASSERT(expr): a broken invariant. Logs "expr[...]: assert failed" and
// stops the process at once, without clean-up.
// CHK_ASSERT(expr, ret): a soft check. Logs "expr[...]: chk_assert failed",
// dumps the logging context and returns `ret` (nothing for void functions)
// from the calling function; the process goes on.
#pragma once

#include "libpal/pal_log.h"

// Stops the process at once; the crash handler decides the exit status.
[[noreturn]] void pl_assert_trap();
// Logs the crash handler's stack text at error level.
void pl_dump_stack();
// The same at the given level: for reports that outside input can cause.
void pl_dump_stack_at(uint32_t level);

#define OS_ASSERT(expr)                                     \
  do {                                                      \
    if (!(expr)) {                                          \
      PL_LOG(LOG2_ERR, "expr[%s]: assert failed\n", #expr); \
      pl_assert_trap();                                     \
    }                                                       \
  } while (0)

#define CHK_ASSERT(expr, ...)                                   \
  do {                                                          \
    if (!(expr)) {                                              \
      PL_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", #expr); \
      pl_dump_stack();                                          \
      return __VA_ARGS__;                                       \
    }                                                           \
  } while (0)

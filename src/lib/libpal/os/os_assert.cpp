#include "libpal/os/os_assert.h"

#include <cstdlib>

#include "libpal/os/os_panic.h"

void pl_assert_trap() {
  // A raised abort goes through the crash handler when one is installed.
  abort();
}

void pl_dump_stack() { pl_dump_stack_at(LOG2_ERR); }

void pl_dump_stack_at(uint32_t level) { PL_LOG(level, "[%s]\n", os_panic_get_stack_info()); }

/*
 * Reports -37 through os_set_verr and returns it, reading no argument.
 */
#include "libpal/memory/mem_diff_rec.h"

#include "libpal/comm/verr.h"

int mem_diff_add_diff(mem_diff*, int64_t, const void*, uint32_t, const void*, uint32_t) {
  os_set_verr(-37);
  return -37;
}

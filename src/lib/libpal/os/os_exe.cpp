#include "libpal/os/os_exe.h"

#include <unistd.h>

#include <cstring>

#include "liblog/log2.h"

int os_exe_get_dir(char* out, size_t size) {
  if (!out || size < 2) return -1;
  const ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0 || static_cast<size_t>(n) >= size - 1) {
    out[0] = 0;
    PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "os_exe_get_name error:");
    return -1;
  }
  out[n] = 0;
  if (char* slash = strrchr(out, '/')) slash[1] = 0;
  return 0;
}

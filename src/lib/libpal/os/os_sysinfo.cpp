#include "libpal/os/os_sysinfo.h"

#include <unistd.h>

#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

int os_dev_get_model(int fd, char* out, size_t size, const char* path) {
  CHK_ASSERT(out && size, 0);
  out[0] = '\0';
  if (path &&
      (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 || strcmp(path, "/dev/ram") == 0)) {
    str_safecopy(out, size, "PhysicalMemory");
    return 0;
  }
  os_dev_get_model_imp(fd, out, size, path);
  return 0;
}

// Device identity queries are not available yet: nothing is found.
int os_dev_get_model_imp(int fd, char* out, size_t size, const char* name) {
  (void)fd;
  (void)name;
  if (out && size) out[0] = '\0';
  return 0;
}

// Volume facts are not available yet.
int get_popen_val(const char* path, os_fs_info* info) {
  (void)path;
  if (info) memset(info, 0, sizeof(*info));
  os_set_verr(-37);
  return -1;
}

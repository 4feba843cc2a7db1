// Trust of the libraries this process loads (plug-ins, the AFF4 library):
// what it loads runs with its rights, so the file checked must be the very
// file loaded (os_open_trusted gives the rule).
#define LOG_TAG "block2"

#include <unistd.h>

#include <cstdio>

#include "libblock/bd_comm.h"
#include "liblog/log2.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_dl.h"
#include "libpal/os/os_trust.h"

int bd_lib_open_trusted(const char* path, const char* what) {
  char why[512];
  const int fd = os_open_trusted(path, why, sizeof why);
  // Said where the user reads it: the run goes on without the library.
  if (fd < 0) os_color_write_line(stderr, 0, "warning: %s [%s] refused: %s\n", what, path ? path : "", why);
  return fd;
}

bool bd_plugin_path_trusted(const char* path) {
  const int fd = bd_lib_open_trusted(path, "plug-in");
  if (fd >= 0) close(fd);
  return fd >= 0;
}

void* bd_lib_dlopen_trusted(const char* path, const char* what) {
  const int fd = bd_lib_open_trusted(path, what);
  if (fd < 0) return nullptr;
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  void* lib = os_dlopen2(self);
  // The loader knows a library by the name it was loaded under: the
  // descriptor of a loaded library stays open (the library stays loaded as
  // well), so that no later library comes under the same name and is taken
  // for it.
  if (!lib) close(fd);
  return lib;
}

#include "libpal/os/os_popen.h"

#include "libpal/comm/verr.h"

// Starting commands is not available on this build yet: every start fails
// with "Not supported.".
os_perrno* os_popen(const char*, const char*) {
  os_set_verr(-37);
  return nullptr;
}

char* os_popen_read_out(os_perrno*) { return nullptr; }
char* os_popen_read_err(os_perrno*) { return nullptr; }
int os_pclose(os_perrno*) { return 0; }

#include "libpal/os/os_host.h"

#include <unistd.h>

#include <cstring>

#include "libpal/string/str_safe.h"

// The MAC address list is not available yet: no host id.
uint64_t os_get_hostid() { return 0; }

void os_get_hostname(char* out, size_t size) {
  if (!out || !size) return;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0] || strcmp(name, "(none)") == 0)
    str_safecopy(out, size, "none");
  else
    str_safecopy_trunc(out, size, name);
}

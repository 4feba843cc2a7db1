#include "libpal/os/os_priv.h"

#include <unistd.h>

// Raising the limits is not available yet: nothing changes.
int os_ulimit_init() { return 0; }

int os_is_root() { return geteuid() == 0 ? 1 : 0; }

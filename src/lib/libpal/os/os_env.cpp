#include "libpal/os/os_env.h"

#include <cstdlib>

const char* os_getenv(const char* name) { return name ? getenv(name) : nullptr; }

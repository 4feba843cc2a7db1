#include "libpal/os/os_panic.h"

const char* os_panic_get_stack_info() { return "release no stack info"; }

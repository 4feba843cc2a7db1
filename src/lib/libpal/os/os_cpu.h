// The processor count that sizes the thread pools.
#pragma once

#include <cstdint>

// The online processor count, else the configured count, else 1; fixed
// after the first call.
uint32_t os_cpu_num();

// The processors this process may run on (its affinity, as taskset sets
// it), else os_cpu_num. Asked anew at every call.
uint32_t os_cpu_usable();

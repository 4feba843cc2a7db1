// The processor count that sizes the thread pools.
#pragma once

#include <cstdint>

// The online processor count, else the configured count, else 1; fixed
// after the first call.
uint32_t os_cpu_num();

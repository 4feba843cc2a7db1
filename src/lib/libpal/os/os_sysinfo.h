// What the system knows about the machine it runs on.
#pragma once

#include <cstdint>

// Physical memory in bytes (physical pages x page size); 0 when unknown.
uint64_t os_mem_get_total();

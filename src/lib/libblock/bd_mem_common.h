// What the RAM disk and the memory disk share: their names and sizes given
// as a share of the available memory.
#pragma once

#include <cstdint>

// 1 when the name is dev://<host>...
bool bd_mem_name_is(const char* name, const char* host);
// percent (1..99) of the available memory; 0 when that is unknown.
int64_t bd_mem_percent(int64_t percent);

// What the RAM disk and the memory disk share: their names, sizes given as
// a share of the available memory, and their control calls.
#pragma once

#include <cstdint>

struct bd_dev;

// 1 when the name is dev://<host>...
bool bd_mem_name_is(const char* name, const char* host);
// percent (1..99) of the available memory; 0 when that is unknown.
int64_t bd_mem_percent(int64_t percent);
// Pack type 0 and the driver information ("bd_type=<type>"); every other
// code is not supported.
int bd_mem_ioctl(bd_dev* dev, int code, void* rec, int len, const char* type);

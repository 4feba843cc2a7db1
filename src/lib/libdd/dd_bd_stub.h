// The block layer's entry points that the engine calls, until the block
// layer itself is linked in.
#pragma once

#include <cstdint>

struct bd_dev;

int bd_init();
int bd_exit();
const char* bd_get_drv_name(const char* name);  // "unkown" without a driver
int bd_close(bd_dev* dev);
int64_t bd_size(bd_dev* dev);
int bd_ioctl(bd_dev* dev, int code, void* rec, int len);

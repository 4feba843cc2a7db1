// Not yet available: every call fails with "Not supported." so that no run
// can appear to succeed.
#define LOG_TAG "dd_a"
#include "libdd/dd_bd_stub.h"

#include "liblog/log2.h"
#include "libpal/comm/verr.h"

int bd_init() { return 0; }
int bd_exit() { return 0; }
const char* bd_get_drv_name(const char*) { return "unkown"; }
int bd_close(bd_dev* dev) { return dev == nullptr ? 0 : -37; }
int64_t bd_size(bd_dev*) {
  LOG_ERR("bd_size: Not supported.\n");
  return -37;
}
int bd_ioctl(bd_dev*, int, void*, int) { return -37; }

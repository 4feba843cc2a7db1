#include "libbsv/bsv_log.h"

// No consumer can be configured yet, so there is nothing to hand a record
// to.
int bsv_log_write(uint32_t, const char*, const char*, int, const char*, const char*) { return 0; }

void bsv_exit() {}

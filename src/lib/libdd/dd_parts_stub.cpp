// Steps whose modules are not in this build yet. Each fails with -37
// "Not supported." and says so; none pretends to have done its work.
#define LOG_TAG "dd_a"
#include "libdd/dd_parts.h"
#include "libdd/libdd.h"
#include "liblog/log2.h"

namespace {
int not_supported(const char* what) {
  LOG_ERR("%s: Not supported.\n", what);
  return -37;
}
}  // namespace

int dd_init(dd_ctx*) { return not_supported("dd_init"); }
int dd_open_errno(int) { return -2; }
int dd_read_block(dd_ctx*, uint32_t*) { return not_supported("dd_read_block"); }
int dd_preadz_imp(dd_ctx*, bd_dev*, uint8_t*, uint32_t, int64_t, uint32_t*) { return not_supported("dd_preadz_imp"); }
int dd_read_errno(dd_ctx*, bd_dev*) { return -3; }
int dd_read_errno_noerror(dd_ctx*, bd_dev*) { return -3; }
int dd_write_errno(dd_ctx*, bd_dev*) { return -4; }
int dd_cal_errno(dd_ctx*, bd_dev*) { return -3; }
int dd_write_block(dd_ctx*, uint8_t*, uint32_t, uint32_t) { return not_supported("dd_write_block"); }
int dd_copy_block(dd_ctx*, uint32_t, uint32_t) { return not_supported("dd_copy_block"); }

// Steps whose modules are not in this build yet. Each fails with -37
// "Not supported." and says so; none pretends to have done its work.
#define LOG_TAG "dd_a"
#include <cstdlib>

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
int dd_read_block(dd_ctx*, uint32_t*) { return not_supported("dd_read_block"); }
int dd_write_block(dd_ctx*, uint8_t*, uint32_t, uint32_t) { return not_supported("dd_write_block"); }
int dd_copy_block(dd_ctx*, uint32_t, uint32_t) { return not_supported("dd_copy_block"); }
int diff_sync(dd_ctx*) { return not_supported("diff_sync"); }
int dd_diff_verdict(dd_ctx*) { return not_supported("dd_diff_verdict"); }
int dd_sync_truncate(dd_ctx*) { return not_supported("dd_sync_truncate"); }
int dd_diff_report(dd_ctx*) { return not_supported("dd_diff_report"); }
// Without a cipher requested there is nothing to set up.
int dd_crypt_init(dd_ctx*) {
  if (getenv("ZQ_CRYPT_NAME") == nullptr && getenv("ZQ_CRYPT_KEY") == nullptr) return 0;
  return not_supported("dd_crypt_init");
}
int dd_crypt_exit(dd_ctx*) { return 0; }

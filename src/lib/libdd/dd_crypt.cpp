#define LOG_TAG "dd_a"
#include <cstdlib>

#include "libdd/dd_parts.h"
#include "libdd/libdd.h"
#include "liblog/log2.h"

// The data cipher is not in this build yet: a run that asks for it is refused.
int dd_crypt_init(dd_ctx* ctx) {
  ctx->cipher_dir = 1;
  if (getenv("ZQ_CRYPT_NAME") == nullptr && getenv("ZQ_CRYPT_KEY") == nullptr) return 0;
  LOG_ERR("dd_crypt_init: Not supported.\n");
  return -1;
}
int dd_crypt_apply(dd_ctx*, int64_t, uint8_t*, uint32_t) { return -1; }
int dd_crypt_check(dd_ctx*) { return 0; }
int dd_crypt_exit(dd_ctx*) { return 0; }

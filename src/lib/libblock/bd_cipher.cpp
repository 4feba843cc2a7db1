// The sector cipher of devices named with the query keys alg and key.
#define LOG_TAG "block2"

#include <cctype>
#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "libpal/string/str_url.h"

namespace {

// The cipher takes a 256-bit key; anything but exactly that many hex digits
// is refused rather than padded, so that no part of a key is ever made up.
constexpr size_t kKeyDigits = 64;

bool key_is_valid(const char* key) {
  if (strlen(key) != kKeyDigits) return false;
  for (const char* p = key; *p; ++p)
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

int bd_cipher_open(bd_dev* dev, const char* name, errp_rec* errp) {
  (void)dev;
  char alg[64];
  url_get_query_str(name, "alg", "", alg, sizeof(alg));
  if (!alg[0]) return 0;
  if (bd_get_drv_type(name) == BD_DRV_KMEM) {
    ERRP_SET(errp, -2, "KMEM_DISK Unsupported encryption");
    return -2;
  }
  if (strcmp(alg, "aes") != 0) {
    ERRP_SET(errp, -2, "Unsupported encryption algorithm: %s", alg);
    return -2;
  }
  char key[kKeyDigits + 2];
  const bool valid = url_get_query(name, "key", "", key, sizeof(key)) == 0 && key_is_valid(key);
  explicit_bzero(key, sizeof(key));
  if (!valid) {
    ERRP_SET(errp, -2, "invalid encryption key");
    return -2;
  }
  // The AES-XTS sector cipher is not part of this build.
  ERRP_SET(errp, -37, "alg: %s", verr2str(-37));
  return -37;
}

int bd_cipher_apply(bd_dev* dev, int enc, int64_t offset, void* buf, size_t len) {
  (void)enc, (void)offset, (void)buf, (void)len;
  BD_ERR(dev, -37, "alg: %s", verr2str(-37));
  return -1;
}

void bd_cipher_close(bd_dev* dev) { dev->cipher = nullptr; }

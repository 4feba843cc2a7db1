// The sector cipher of devices named with the query keys alg and key.
#define LOG_TAG "block2"

#include <cctype>
#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libblock/bd_priv.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_wiped.h"

namespace {

// The cipher takes a 256-bit key; anything but exactly that many hex digits
// is refused rather than padded, so that no part of a key is ever made up.
constexpr size_t kKeyDigits = 64;
constexpr size_t kKeyBytes = kKeyDigits / 2;

bool key_is_valid(const char* key) {
  if (strlen(key) != kKeyDigits) return false;
  for (const char* p = key; *p; ++p)
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// The key of the name as bytes; false for a missing or malformed key. The
// text copy is wiped before returning; the caller wipes `out`.
bool read_key(const char* name, uint8_t (&out)[kKeyBytes]) {
  str_wiped text(URL_BUF_SIZE);  // any value fits: a long one is refused, not cut
  return url_get_query(name, "key", "", text.data(), text.size()) == 0 && key_is_valid(text.data()) &&
         str_hex_decode_bin(text.data(), 0, out, sizeof(out)) == static_cast<int>(kKeyBytes);
}

// The cipher's name as typed, whatever its length: a name too long for a
// small buffer must not read as no cipher at all. On the heap: names are
// checked at every level of nested device opens.
struct alg_text {
  str_wiped buf{URL_BUF_SIZE};
  const char* text;
  explicit alg_text(const char* name) : text(url_get_query_str(name, "alg", "", buf.data(), buf.size())) {}
};

}  // namespace

bool bd_name_enciphered(const char* name) { return alg_text(name).text[0] != 0; }

int bd_cipher_check(const char* name, errp_rec* errp) {
  const alg_text alg_read(name);
  const char* alg = alg_read.text;
  if (!alg[0]) {
    // A key with no cipher to take it would leave the data in the clear.
    str_wiped key(URL_BUF_SIZE);
    if (url_get_query_str(name, "key", "", key.data(), key.size())[0]) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key [key] is given without alg");
      return VERR_INVALID_PARAMETER;
    }
    return 0;
  }
  if (bd_drv_can(bd_find_drv_by_path(name), BD_CAP_SIZE_ONLY)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
    return VERR_INVALID_PARAMETER;
  }
  str_vector* names = cipher_bs_names();
  const bool known = names && str_vector_find_exact(names, alg) >= 0;
  str_vector_free(names);
  if (!known) {
    str_wiped shown(URL_BUF_SIZE);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s",
             url_value_hide(alg, shown.data()));
    return VERR_INVALID_PARAMETER;
  }
  uint8_t key[kKeyBytes];
  const bool keyed = read_key(name, key);
  explicit_bzero(key, sizeof(key));
  if (!keyed) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key");
    return VERR_INVALID_PARAMETER;
  }
  return 0;
}

int bd_cipher_open(bd_dev* dev, const char* name, errp_rec* errp) {
  const int rc = bd_cipher_check(name, errp);
  const alg_text alg_read(name);
  const char* alg = alg_read.text;
  if (rc != 0 || !alg[0]) return rc;
  cipher_bs_ctx* cipher = cipher_bs_open(alg);
  if (!cipher) {
    str_wiped shown(URL_BUF_SIZE);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s",
             url_value_hide(alg, shown.data()));
    return VERR_INVALID_PARAMETER;
  }
  uint8_t key[kKeyBytes];
  const bool keyed = read_key(name, key) && cipher_setkey(cipher, key) == 0;
  explicit_bzero(key, sizeof(key));
  if (!keyed) {
    cipher_bs_close(cipher);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key");
    return VERR_INVALID_PARAMETER;
  }
  dev->cipher = cipher;
  return 0;
}

int bd_cipher_apply(bd_dev* dev, int enc, int64_t offset, void* buf, size_t len) {
  // The cipher takes 32-bit lengths; the block layer's callers never pass
  // more, but a larger request must fail rather than be cut.
  if (len > UINT32_MAX - 511) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "len=%zu too large for the sector cipher", len);
    return -1;
  }
  auto* p = static_cast<uint8_t*>(buf);
  const auto n = static_cast<uint32_t>(len);
  const int rc = enc ? cipher_bs_enc(dev->cipher, offset, p, n) : cipher_bs_dec(dev->cipher, offset, p, n);
  if (rc != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment", n);
    return -1;
  }
  return 0;
}

void bd_cipher_close(bd_dev* dev) {
  cipher_bs_close(dev->cipher);  // wipes the key schedules
  dev->cipher = nullptr;
}

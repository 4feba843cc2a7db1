// Client side of a login: the password form, the login key and the
// transport scrambling. Every buffer that held a password, a form or a key
// is wiped before it goes.
#define LOG_TAG "pwd"
#include "libpwd/libpwd.h"

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/hash/rc4.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_hex.h"
#include "libpwd/pwd_wipe.h"

namespace {

constexpr char kFormTag[] = "{SHA}";
constexpr int FALSE = 0;

// The key prefix of this process: the environment's when set, which must be
// exactly LIBPWD_PREFIX_LEN bytes. 0, or -1 (logged) when refused.
int key_prefix(char out[LIBPWD_PREFIX_LEN + 1]) {
  // An empty variable is refused too, since its length is 0, not 5. The default is used only when
  // the variable is unset.
  const char* env = os_getenv(LIBPWD_PREFIX_ENV);
  const char* prefix = env ? env : LIBPWD_PREFIX_DEFAULT;
  if (strlen(prefix) != LIBPWD_PREFIX_LEN) {
    LOG_ERR("%s refused: it must hold exactly %zu bytes\n", LIBPWD_PREFIX_ENV, LIBPWD_PREFIX_LEN);
    return -1;
  }
  // The terminating NUL is copied as well, so out is a C string.
  memcpy(out, prefix, LIBPWD_PREFIX_LEN + 1);
  return 0;
}

}  // namespace

int libpwd_pwd_form(const char* password, char* out, size_t size) {
  // clang-format off
  CHK_ASSERT(out!=NULL && size>0, -1);
  // clang-format on
  out[0] = 0;
  // An empty password gives the empty form and length 0, not an error.
  if (!password || !password[0]) return 0;
  // 34 bytes are needed: the 5-byte tag, 28 Base64 characters for the 20-byte SHA-1 digest, and
  // the NUL.
  if (size < LIBPWD_FORM_SIZE) {
    LOG_ERR("buf_size=%zu need_size=%zu\n", size, LIBPWD_FORM_SIZE);
    return -1;
  }
  uint8_t digest[PL_SHA1_DIGEST_SIZE];
  pl_sha1(password, strlen(password), digest);
  memcpy(out, kFormTag, sizeof kFormTag - 1);
  // The encoder is given only the room that is left after the tag.
  const int n =
      str_base64_encode(digest, sizeof digest, out + sizeof kFormTag - 1, size - (sizeof kFormTag - 1));
  pwd_wipe(digest, sizeof digest);
  if (n < 0) {
    out[0] = 0;
    return -1;
  }
  return static_cast<int>(sizeof kFormTag - 1) + n;
}

char* libpwd_pwd_form_dup(const char* password) {
  // 256 bytes is well above LIBPWD_FORM_SIZE, so the size check cannot fail here. The stack copy
  // is wiped once it has been duplicated.
  char form[256];
  if (libpwd_pwd_form(password, form, sizeof form) < 0) return nullptr;
  char* dup = os_strdup(form);
  pwd_wipe(form, sizeof form);
  return dup;
}

int libpwd_build_key_form(const char* user, const char* form, const char* cert, char* out, size_t size) {
  const int ret = out != nullptr && size >= LIBPWD_KEY_SIZE;
  // clang-format off
  OS_ASSERT(ret != FALSE);
  // clang-format on
  out[0] = 0;
  char prefix[LIBPWD_PREFIX_LEN + 1];
  if (key_prefix(prefix) < 0) return -1;
  pl_sha1_ctx ctx;
  pl_sha1_init(&ctx);
  // The hash runs over prefix, user, form and cert in that order, with no separators. A null part
  // adds nothing, so a null user hashes the same as an empty one.
  pl_sha1_update(&ctx, prefix, LIBPWD_PREFIX_LEN);
  for (const char* part : {user, form, cert})
    if (part) pl_sha1_update(&ctx, part, strlen(part));
  uint8_t digest[PL_SHA1_DIGEST_SIZE];
  pl_sha1_final(&ctx, digest);  // also wipes the context
  // The 20 digest bytes become 40 hex digits and a NUL, which fit LIBPWD_KEY_SIZE (41).
  str_bin_encode_hex(digest, sizeof digest, out, size);
  pwd_wipe(digest, sizeof digest);
  return 0;
}

int libpwd_build_key(const char* user, const char* password, const char* cert, char* out, size_t size) {
  char form[LIBPWD_FORM_SIZE];
  // The form is a password equivalent, so it is wiped whatever the key's outcome.
  if (libpwd_pwd_form(password, form, sizeof form) < 0) return -1;
  const int ret = libpwd_build_key_form(user, form, cert, out, size);
  pwd_wipe(form, sizeof form);
  return ret;
}

int libpwd_scramble(const char* text, const char* key, char* out, size_t size) {
  // clang-format off
  CHK_ASSERT(out!=NULL && size>0, -1);
  // clang-format on
  out[0] = 0;
  if (!text || !key || !key[0]) return -1;
  const size_t n = strlen(text);
  // Room is checked before the empty-text case, so even an empty text must pass the size test.
  if (size < PL_BASE64_ENCODE_LEN(n)) {
    LOG_ERR("buf_size=%zu need_size=%zu\n", size, static_cast<size_t>(PL_BASE64_ENCODE_LEN(n)));
    return -1;
  }
  if (n == 0) return 0;
  // The RC4 output goes to a scratch buffer, so the caller's text is never modified. Both the
  // buffer and the cipher state are wiped afterwards.
  std::vector<uint8_t> buf(n);
  rc4_state rc4;
  rc4_init(&rc4, key, strlen(key));
  rc4_crypt(&rc4, text, buf.data(), n);
  const int len = str_base64_encode(buf.data(), n, out, size);
  pwd_wipe(buf.data(), n);
  pwd_wipe(&rc4, sizeof rc4);
  if (len < 0) out[0] = 0;
  return len;
}

int libpwd_unscramble(const char* text, const char* key, char* out, size_t size) {
  // clang-format off
  CHK_ASSERT(out!=NULL && size>0, -1);
  // clang-format on
  out[0] = 0;
  if (!text || !key || !key[0]) return -1;
  // The text is decoded straight into out. A result that fills all of out leaves no byte for the
  // NUL, so it is refused and the partial bytes are wiped.
  const int n = str_base64_decode(text, out, size);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    pwd_wipe(out, size);
    out[0] = 0;
    return -1;
  }
  rc4_state rc4;
  rc4_init(&rc4, key, strlen(key));
  // RC4 XORs a keystream, so the same key run over the decoded bytes restores the text in place.
  rc4_crypt(&rc4, out, out, static_cast<size_t>(n));
  pwd_wipe(&rc4, sizeof rc4);
  out[n] = 0;
  return n;
}

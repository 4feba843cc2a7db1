// Raw RSA with PKCS #1 v1.5 padding in the four directions, for callers that
// hold an RSA key of the TLS library rather than a TLS session.
#define LOG_TAG "sslcli"
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libssl/libssl.h"

namespace {
// Bytes a v1.5 block spends on padding: 00, the type, eight or more padding
// bytes and the 00 that ends them.
constexpr size_t RSA_PKCS1_OVERHEAD = 11;
constexpr unsigned char RSA_BLOCK_SIGN = 0x01;

// The key's length when the key is usable and both buffers fit it, else 0.
size_t rsa_check(const mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                 const unsigned char* out, size_t out_size, size_t* out_len, bool padding_in) {
  if (rsa == nullptr || (in == nullptr && in_len != 0) || out == nullptr || out_len == nullptr) return 0;
  size_t k = mbedtls_rsa_get_len(rsa);
  if (k < RSA_PKCS1_OVERHEAD + 1 || out_size < k) return 0;
  // Encryption pads the input up to the key's length; decryption takes one
  // whole block.
  if (padding_in ? in_len > k - RSA_PKCS1_OVERHEAD : in_len != k) return 0;
  return k;
}

// One padded block of the key's length around the input: an encryption
// block with the public key (type 2) or a signature-style block with the
// private key (type 1; a signature over no digest is exactly that).
int rsa_pkcs1_pad_op(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len, unsigned char* out,
                     size_t out_size, size_t* out_len, bool sign) {
  size_t k = rsa_check(rsa, in, in_len, out, out_size, out_len, true);
  if (k == 0) return -1;
  int ret =
      sign ? mbedtls_rsa_rsassa_pkcs1_v15_sign(rsa, rsa_rand_fill, nullptr, MBEDTLS_RSA_PRIVATE,
                                               MBEDTLS_MD_NONE, static_cast<unsigned int>(in_len), in, out)
           : mbedtls_rsa_rsaes_pkcs1_v15_encrypt(rsa, rsa_rand_fill, nullptr, MBEDTLS_RSA_PUBLIC, in_len, in,
                                                 out);
  if (ret != 0) return ret;
  *out_len = k;
  return 0;
}
}  // namespace

int rsa_rand_fill(void* /*ctx*/, unsigned char* out, size_t len) {
  // Padding bytes and blinding values must not be guessable, so they come
  // from the kernel's generator, never from a cheap pseudo-random sequence.
  // getrandom() gives at most 32 MiB per call and may be cut short by a
  // signal; the bound keeps a kernel that gives nothing from looping forever.
  size_t done = 0;
  for (int tries = 0; done < len && tries < 64; ++tries) {
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == len) return 0;
  LOG_ERR("getrandom failed: %s", std::strerror(errno));
  return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

int rsa_pkcs1_public_encrypt(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                             unsigned char* out, size_t out_size, size_t* out_len) {
  return rsa_pkcs1_pad_op(rsa, in, in_len, out, out_size, out_len, false);
}

int rsa_pkcs1_private_decrypt(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                              unsigned char* out, size_t out_size, size_t* out_len) {
  size_t k = rsa_check(rsa, in, in_len, out, out_size, out_len, false);
  if (k == 0) return -1;
  return mbedtls_rsa_rsaes_pkcs1_v15_decrypt(rsa, rsa_rand_fill, nullptr, MBEDTLS_RSA_PRIVATE, out_len, in,
                                             out, out_size);
}

int rsa_pkcs1_private_encrypt(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                              unsigned char* out, size_t out_size, size_t* out_len) {
  return rsa_pkcs1_pad_op(rsa, in, in_len, out, out_size, out_len, true);
}

int rsa_pkcs1_public_decrypt(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                             unsigned char* out, size_t out_size, size_t* out_len) {
  size_t k = rsa_check(rsa, in, in_len, out, out_size, out_len, false);
  if (k == 0) return -1;
  int ret = mbedtls_rsa_public(rsa, in, out);
  if (ret != 0) return ret;
  // The block is public (a signature), so a plain early-out parse is fine:
  // 00 01, at least eight FF, 00, the message.
  size_t i = 2;
  if (out[0] != 0 || out[1] != RSA_BLOCK_SIGN) return -1;
  while (i < k && out[i] == 0xFF) ++i;
  if (i >= k || out[i] != 0 || i - 2 < RSA_PKCS1_OVERHEAD - 3) return -1;
  ++i;
  *out_len = k - i;
  std::memmove(out, out + i, *out_len);
  return 0;
}

// Matching a server's IP address against the iPAddress entries of its
// certificate's subjectAltName (RFC 5280 4.2.1.6: 4 or 16 address bytes).
#include <arpa/inet.h>
#include <mbedtls/asn1.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <cstring>

#include "libssl/ssl_priv.h"

namespace {
// The address bytes of an IP text: 4, 16, or 0 when it is not one.
size_t ip_bytes(const char* host, unsigned char out[16]) {
  if (!host) return 0;
  if (inet_pton(AF_INET, host, out) == 1) return 4;
  if (inet_pton(AF_INET6, host, out) == 1) return 16;
  return 0;
}

bool san_has_ip(const mbedtls_x509_crt* crt, const unsigned char* ip, size_t n) {
  // The library keeps every subjectAltName entry in this list, the ones it
  // does not interpret (iPAddress among them) as raw tagged values.
  int guard = 0;
  for (const mbedtls_x509_sequence* cur = &crt->subject_alt_names; cur && guard < 4096; cur = cur->next, ++guard) {
    const mbedtls_x509_buf& b = cur->buf;
    if (!b.p) continue;
    const bool ip_entry = (b.tag & MBEDTLS_ASN1_TAG_CLASS_MASK) == MBEDTLS_ASN1_CONTEXT_SPECIFIC &&
                          (b.tag & MBEDTLS_ASN1_TAG_VALUE_MASK) == MBEDTLS_X509_SAN_IP_ADDRESS;
    if (ip_entry && b.len == n && memcmp(b.p, ip, n) == 0) return true;
  }
  return false;
}
}  // namespace

int ssl_host_is_ip(const char* host) {
  unsigned char ip[16];
  return ip_bytes(host, ip) != 0;
}

int ssl_verify_ip_san(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  if (depth != 0 || !crt || !flags || !(*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH)) return 0;
  unsigned char ip[16];
  const size_t n = ip_bytes(static_cast<const char*>(ctx), ip);
  if (n && san_has_ip(crt, ip, n)) *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
  return 0;
}

// A listing of the cipher suites the TLS library offers, for looking into
// what a peer could negotiate.
#define LOG_TAG "tag"
#include <mbedtls/ssl.h>

#include "libpal/os/os_assert.h"
#include "libssl/libssl.h"

void mbedtls_ssl_ciphersuite_dump() {
  const int* ids = mbedtls_ssl_list_ciphersuites();
  // The list ends with 0; the bound only guards against a list without it.
  for (int i = 0; ids && ids[i] != 0 && i < 4096; ++i) {
    const char* name = mbedtls_ssl_get_ciphersuite_name(ids[i]);
    LOG_DBG("[%s]", name ? name : "");
  }
}

// This library as the connection layer's TLS provider. The registration is
// a call, not a static constructor: a constructor in a static library is
// dropped when nothing else pulls its object file in, and TLS would then be
// missing without a word.
#define LOG_TAG "sslcli"
#include "libnet/libnet.h"
#include "libssl/libssl.h"

namespace {
void* tls_connect(net_conn* nc, const char* host, int* perr) {
  // "default" selects the library's default suites.
  return ssl_cli_connect2(nullptr, nc, "default", nc->timeout, perr, host);
}

const net_tls_ops kTlsOps = {tls_connect, ssl_session_free, libssl_init, libssl_exit};
}  // namespace

int ssl_net_register() {
  net_set_tls_ops(&kTlsOps);
  return 0;
}

// Helpers shared by the TLS wrapper's files.
#pragma once

#include <cstdint>

struct mbedtls_x509_crt;

// Certificate check for a server named by an IP address (ctx: the address
// text): the TLS library matches names only, so an address is looked up
// among the certificate's subjectAltName iPAddress entries here, and a match
// clears the name-mismatch flag. 0 (the flags carry the verdict).
int ssl_verify_ip_san(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags);
// 1 when the host text is an IPv4 or IPv6 address.
int ssl_host_is_ip(const char* host);

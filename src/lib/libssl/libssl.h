// TLS client sessions on network connections (mbed TLS). The server's
// certificate is always verified against the CA file and its name against
// the host of the URL; there is no unverified mode.
#pragma once

#include <cstddef>

struct net_conn;
struct ssl_cli_conf;

constexpr const char* SSL_CA_FILE_ENV = "ZQ_CA_FILE";
constexpr const char* SSL_CA_FILE_DEFAULT = "/etc/ssl/certs/ca-certificates.crt";

// The CA file that every TLS peer is verified against: the environment
// variable ZQ_CA_FILE when it is set and not empty, else the system's bundle.
const char* ssl_ca_file();

// Offers this library's TLS to the connection layer (net_set_tls_ops):
// net_open3 then runs the client handshake for tcps, zqps and https URLs and
// net_close frees the session. A program that opens such URLs calls it
// before (the zqsd client's set-up does); it makes no TLS state, so it costs
// nothing at start-up. Attaching a session (client or server handshake)
// calls it too, so that net_close can always free the session. Idempotent;
// 0.
int ssl_net_register();

// The process-wide client configuration, made on first need. 0.
int libssl_init();
void libssl_exit();
ssl_cli_conf* ssl_cli_conf_new();
int ssl_cli_conf_free(ssl_cli_conf* conf);

// Runs the handshake on the connection's socket and attaches the session
// (conf null: the global one). host is the name the certificate must carry.
// On failure null; *perr (when given) gets -52 when the peer closed during
// the handshake, else -1; the reason is in nc->err.
void* ssl_cli_connect2(ssl_cli_conf* conf, net_conn* nc, const char* cipher, int timeout, int* perr,
                       const char* host);
void* ssl_cli_connect(ssl_cli_conf* conf, net_conn* nc, const char* cipher, int timeout, const char* host);
// Whole-buffer transfers within the connection's time-out: the bytes moved
// (fewer when the time-out or the peer's close ended it), or -1.
long ssl_send_proc(net_conn* nc, void* buf, size_t len);
long ssl_recv_proc(net_conn* nc, void* buf, size_t len);
// The transport callbacks handed to the TLS library.
int net_sock_tls_send(void* nc, const unsigned char* buf, size_t len);
int net_sock_tls_recv(void* nc, unsigned char* buf, size_t len);
// Close-notify, then frees the session. 0.
int ssl_session_free(void* session);

// Logs the name of every cipher suite of the TLS library (debug level).
void mbedtls_ssl_ciphersuite_dump();

// Debug callback for the TLS library (installed by nobody by default).
void my_debug(void* ctx, int level, const char* file, int line, const char* text);

// Server side: a configuration with a certificate chain file (the server's
// certificate first) and an unencrypted key file, and a server handshake on
// an accepted connection. Null on failure (logged).
struct ssl_srv_conf;
ssl_srv_conf* ssl_srv_conf_new(const char* cert_file, const char* key_file);
int ssl_srv_conf_free(ssl_srv_conf* conf);
void* ssl_srv_new(ssl_srv_conf* conf, net_conn* nc);

// RSA with PKCS #1 v1.5 padding on a key of the TLS library: public encrypt
// and private decrypt use encryption blocks (type 2, random non-zero
// padding), private encrypt and public decrypt signature-style blocks
// (type 1, FF padding, no digest). The input of an encrypt leaves the key at
// least 11 bytes for padding, that of a decrypt is one block of the key's
// length; out must hold the key's length in every direction. *out_len gets
// the bytes written. 0, -1 when the sizes or the padding do not fit, or the
// library's negative error.
struct mbedtls_rsa_context;
int rsa_pkcs1_public_encrypt(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                             unsigned char* out, size_t out_size, size_t* out_len);
int rsa_pkcs1_public_decrypt(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                             unsigned char* out, size_t out_size, size_t* out_len);
int rsa_pkcs1_private_encrypt(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                              unsigned char* out, size_t out_size, size_t* out_len);
int rsa_pkcs1_private_decrypt(mbedtls_rsa_context* rsa, const unsigned char* in, size_t in_len,
                              unsigned char* out, size_t out_size, size_t* out_len);
// The random source of the RSA padding and of the private key's blinding
// (the TLS library's generator shape; ctx unused): the kernel's generator.
// 0, or the library's entropy-failure code when the system gives no bytes.
int rsa_rand_fill(void* ctx, unsigned char* out, size_t len);

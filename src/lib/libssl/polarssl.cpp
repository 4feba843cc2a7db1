// TLS client wrapper on mbed TLS. One client configuration serves every
// session; its CA chain is (re)loaded from ssl_ca_file() when the path
// changes, and a missing or unreadable CA file fails the handshake rather
// than weakening the verification.
#define LOG_TAG "sslcli"
#include "libssl/libssl.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libnet/libnet.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_assert.h"
#include "libssl/ssl_priv.h"

struct ssl_cli_conf {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ssl_config conf;
  // Chains stay alive until the configuration goes: a session made with an
  // older chain may still refer to it.
  std::vector<std::unique_ptr<mbedtls_x509_crt, void (*)(mbedtls_x509_crt*)>> chains;
  std::string ca_path;  // path of the chain in use; empty: none loaded
};

namespace {
ssl_cli_conf* g_cli_conf = nullptr;
// Guards the making of the global configuration and the CA chain swaps, for
// connections opened from more than one thread.
std::mutex g_conf_lock;

void crt_delete(mbedtls_x509_crt* crt) {
  mbedtls_x509_crt_free(crt);
  delete crt;
}

std::string tls_err_text(int ret) {
  char text[512];
  mbedtls_strerror(ret, text, sizeof(text));
  return text;
}

// Loads the CA chain of the current CA file into the configuration when it
// is not the one in use. 0, or -1 with the reason in errp.
int conf_load_ca(ssl_cli_conf* c, errp_rec* errp) {
  const std::string path = ssl_ca_file();
  if (!c->ca_path.empty() && c->ca_path == path) return 0;
  std::unique_ptr<mbedtls_x509_crt, void (*)(mbedtls_x509_crt*)> crt(new mbedtls_x509_crt, crt_delete);
  mbedtls_x509_crt_init(crt.get());
  const int ret = mbedtls_x509_crt_parse_file(crt.get(), path.c_str());
  // A bundle may hold a few certificates the library cannot parse (a
  // positive count); it is usable as long as one was read.
  if (ret < 0 || crt->version == 0) {
    LOG_ERR("CA file [%s] cannot be used: %s\n", path.c_str(), ret < 0 ? tls_err_text(ret).c_str() : "no certificate");
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "CA file [%s] cannot be used: %s", path.c_str(),
             ret < 0 ? tls_err_text(ret).c_str() : "no certificate");
    return -1;
  }
  mbedtls_ssl_conf_ca_chain(&c->conf, crt.get(), nullptr);
  c->chains.push_back(std::move(crt));
  c->ca_path = path;
  return 0;
}

struct session_deleter {
  void operator()(mbedtls_ssl_context* ssl) const {
    mbedtls_ssl_free(ssl);
    free(ssl);
  }
};

mbedtls_ssl_context* session_alloc() {
  void* p = aligned_alloc(4, (sizeof(mbedtls_ssl_context) + 3) / 4 * 4);
  return static_cast<mbedtls_ssl_context*>(p);
}

bool want_more(int ret) { return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE; }

uint64_t elapsed_since(uint64_t start) { return os_time_ms() - start; }

uint64_t timeout_of(const net_conn* nc) { return static_cast<uint64_t>(nc->timeout > 0 ? nc->timeout : 0); }
}  // namespace

const char* ssl_ca_file() {
  const char* env = getenv(SSL_CA_FILE_ENV);
  return env && *env ? env : SSL_CA_FILE_DEFAULT;
}

ssl_cli_conf* ssl_cli_conf_new() {
  LOG_VERB("==>");
  auto* c = new ssl_cli_conf;
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ctr_drbg_init(&c->ctr_drbg);
  mbedtls_entropy_init(&c->entropy);
  static const unsigned char pers[] = "ssl_client";
  if (mbedtls_ctr_drbg_seed(&c->ctr_drbg, mbedtls_entropy_func, &c->entropy, pers, 10) != 0) {
    LOG_ERR("mbedtls_ctr_drbg_seed failed");
    ssl_cli_conf_free(c);
    return nullptr;
  }
  if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    LOG_ERR("mbedtls_ssl_config_defaults failed");
    ssl_cli_conf_free(c);
    return nullptr;
  }
  mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
  mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->ctr_drbg);
  mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  // The CA chain is loaded on the first handshake, so that a missing file
  // is reported to the connection that needs it.
  return c;
}

int ssl_cli_conf_free(ssl_cli_conf* conf) {
  if (!conf) return 0;
  mbedtls_ssl_config_free(&conf->conf);
  mbedtls_ctr_drbg_free(&conf->ctr_drbg);
  mbedtls_entropy_free(&conf->entropy);
  delete conf;
  return 0;
}

int libssl_init() {
  std::lock_guard<std::mutex> hold(g_conf_lock);
  if (!g_cli_conf) {
    g_cli_conf = ssl_cli_conf_new();
    if (!g_cli_conf) LOG_ERR("ssl_cli_conf_new failed\n");
  }
  return 0;
}

void libssl_exit() {
  std::lock_guard<std::mutex> hold(g_conf_lock);
  ssl_cli_conf_free(g_cli_conf);
  g_cli_conf = nullptr;
}

int net_sock_tls_send(void* ctx, const unsigned char* buf, size_t len) {
  auto* nc = static_cast<net_conn*>(ctx);
  const long r = net_sock_write(nc, buf, len);
  if (r < 0) return -1;
  // Nothing sent within the time-out: let the caller's loop decide.
  return r == 0 && !nc->closed ? MBEDTLS_ERR_SSL_WANT_WRITE : static_cast<int>(r);
}

int net_sock_tls_recv(void* ctx, unsigned char* buf, size_t len) {
  auto* nc = static_cast<net_conn*>(ctx);
  const long r = net_sock_read(nc, buf, len);
  if (r < 0) return -1;
  // 0 after the peer's close is the end of the connection; 0 otherwise is
  // a time-out with nothing read.
  return r == 0 && !nc->closed ? MBEDTLS_ERR_SSL_WANT_READ : static_cast<int>(r);
}

void* ssl_cli_connect2(ssl_cli_conf* conf, net_conn* nc, const char* cipher, int timeout, int* perr,
                       const char* host) {
  (void)timeout;
  (void)cipher;  // the library's default suites; no weaker suite is ever forced
  CHK_ASSERT(nc, nullptr);
  if (perr) *perr = -1;
  if (!conf) {
    libssl_init();
    std::lock_guard<std::mutex> hold(g_conf_lock);
    conf = g_cli_conf;
  }
  if (!conf) {
    ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "ssl_cli_conf_new failed");
    return nullptr;
  }
  if (!host || !*host) {
    ERRP_SET(&nc->err, VERR_INVALID_PARAMETER, "no host name to verify");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(g_conf_lock);
    if (conf_load_ca(conf, &nc->err) != 0) return nullptr;
  }
  std::unique_ptr<mbedtls_ssl_context, session_deleter> ssl(session_alloc());
  if (!ssl) {
    ERRP_SET(&nc->err, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  mbedtls_ssl_init(ssl.get());
  if (mbedtls_ssl_setup(ssl.get(), &conf->conf) != 0) {
    LOG_ERR("mbedtls_ssl_setup failed");
    ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "mbedtls_ssl_setup failed");
    return nullptr;
  }
  if (mbedtls_ssl_set_hostname(ssl.get(), host) != 0) {
    ERRP_SET(&nc->err, VERR_INVALID_PARAMETER, "bad host name [%s]", host);
    return nullptr;
  }
  // An address is matched against the certificate's iPAddress entries,
  // which the library's name check does not look at.
  if (ssl_host_is_ip(host)) mbedtls_ssl_set_verify(ssl.get(), ssl_verify_ip_san, const_cast<char*>(host));
  mbedtls_ssl_set_bio(ssl.get(), nc, net_sock_tls_send, net_sock_tls_recv, nullptr);
  const uint64_t start = os_time_ms();
  int ret = 0;
  // Each pass waits up to the connection's time-out in the transport; the
  // pass count is a guard only.
  for (int pass = 0; pass < 1000; ++pass) {
    ret = mbedtls_ssl_handshake(ssl.get());
    if (!want_more(ret) || elapsed_since(start) >= timeout_of(nc)) break;
  }
  if (ret != 0) {
    const bool eof = ret == MBEDTLS_ERR_SSL_CONN_EOF;
    if (perr) *perr = eof ? VERR_TRY_AGAIN : -1;
    std::string text = tls_err_text(ret);
    LOG_DBG("mbedtls_ssl_handshake eno=%d err=[%s]", ret, text.c_str());
    const uint32_t flags = mbedtls_ssl_get_verify_result(ssl.get());
    if (flags != 0 && flags != static_cast<uint32_t>(-1)) {
      char info[512];
      mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags);
      for (char* p = info; *p; ++p)
        if (*p == '\n') *p = ' ';
      text += ": ";
      text += info;
      if ((flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) && ssl_host_is_ip(host)) {
        text += " (the certificate names no IP address ";
        text += host;
        text += " in its subjectAltName)";
      }
    }
    if (nc->err.verrno == 0 || ret != -1) ERRP_SET(&nc->err, eof ? static_cast<int32_t>(VERR_TRY_AGAIN) : static_cast<int32_t>(VERR_GENERAL_FAILURE), "%s", text.c_str());
    return nullptr;
  }
  ssl_net_register();
  net_set_ssl_proc(nc, ssl_recv_proc, ssl_send_proc);
  return ssl.release();
}

void* ssl_cli_connect(ssl_cli_conf* conf, net_conn* nc, const char* cipher, int timeout, const char* host) {
  return ssl_cli_connect2(conf, nc, cipher, timeout, nullptr, host);
}

namespace {
template <typename Op>
long ssl_loop(net_conn* nc, size_t len, const char* what, Op op) {
  auto* ssl = static_cast<mbedtls_ssl_context*>(nc->ssl);
  CHK_ASSERT(ssl, -1);
  const uint64_t start = os_time_ms();
  size_t done = 0;
  for (int pass = 0; done < len && pass < 100000; ++pass) {
    const int r = op(ssl, done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
      // The peer ended the session; the short count tells the caller.
      nc->closed = 1;
      break;
    }
    if (!want_more(r)) {
      LOG_VERB("%s = %d\n", what, r);
      return -1;
    }
    if (elapsed_since(start) >= timeout_of(nc)) break;
  }
  return static_cast<long>(done);
}
}  // namespace

long ssl_send_proc(net_conn* nc, void* buf, size_t len) {
  CHK_ASSERT(nc && (buf || !len), -1);
  const auto* p = static_cast<const unsigned char*>(buf);
  return ssl_loop(nc, len, "mbedtls_ssl_write",
                  [&](mbedtls_ssl_context* ssl, size_t done) { return mbedtls_ssl_write(ssl, p + done, len - done); });
}

long ssl_recv_proc(net_conn* nc, void* buf, size_t len) {
  CHK_ASSERT(nc && (buf || !len), -1);
  auto* p = static_cast<unsigned char*>(buf);
  return ssl_loop(nc, len, "mbedtls_ssl_read",
                  [&](mbedtls_ssl_context* ssl, size_t done) { return mbedtls_ssl_read(ssl, p + done, len - done); });
}

int ssl_session_free(void* session) {
  if (!session) return 0;
  auto* ssl = static_cast<mbedtls_ssl_context*>(session);
  // A close-notify that cannot be sent at once is not waited for.
  mbedtls_ssl_close_notify(ssl);
  session_deleter{}(ssl);
  return 0;
}

void my_debug(void*, int, const char* file, int line, const char* text) {
  LOG_DBG("%s:%04d: %s", file, line, text);
}

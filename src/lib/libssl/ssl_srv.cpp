// TLS server sessions on accepted connections.
#define LOG_TAG "sslcli"
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdlib>
#include <new>

#include "libnet/libnet.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_assert.h"
#include "libssl/libssl.h"

// The configuration is handed the addresses of cert and key, so this struct must outlive every
// session set up on it.
struct ssl_srv_conf {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
};

// Every member is initialised before any step that can fail. That way the ssl_srv_conf_free call
// on the failure path frees only initialised members, whichever step failed.
ssl_srv_conf* ssl_srv_conf_new(const char* cert_file, const char* key_file) {
  CHK_ASSERT(cert_file && key_file, nullptr);
  auto* c = new (std::nothrow) ssl_srv_conf;
  if (!c) return nullptr;
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ctr_drbg_init(&c->ctr_drbg);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_x509_crt_init(&c->cert);
  mbedtls_pk_init(&c->key);
  static const unsigned char pers[] = "zqsd_srv";
  // 8 is the length of the personalisation string without its terminating NUL.
  int ret = mbedtls_ctr_drbg_seed(&c->ctr_drbg, mbedtls_entropy_func, &c->entropy, pers, 8);
  if (ret != 0) {
    LOG_ERR("mbedtls_ctr_drbg_seed failed");
  } else if ((ret = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                                MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
    LOG_ERR("mbedtls_ssl_config_defaults failed");
  } else if ((ret = mbedtls_x509_crt_parse_file(&c->cert, cert_file)) != 0) {
    LOG_ERR("mbedtls_x509_crt_parse_file %s failed", cert_file);
  } else if ((ret = mbedtls_pk_parse_keyfile(&c->key, key_file, nullptr)) != 0) {
    LOG_ERR("mbedtls_pk_parse_keyfile %s failed", key_file);
  } else {
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->ctr_drbg);
    mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
    // The certificates that follow the server's own in the chain file, if any, become the
    // configuration's CA chain.
    if (c->cert.next) mbedtls_ssl_conf_ca_chain(&c->conf, c->cert.next, nullptr);
    if ((ret = mbedtls_ssl_conf_own_cert(&c->conf, &c->cert, &c->key)) != 0)
      LOG_ERR("mbedtls_ssl_conf_own_cert returned %d", ret);
  }
  if (ret != 0) {
    ssl_srv_conf_free(c);
    return nullptr;
  }
  return c;
}

int ssl_srv_conf_free(ssl_srv_conf* conf) {
  if (!conf) return 0;
  mbedtls_ssl_config_free(&conf->conf);
  mbedtls_x509_crt_free(&conf->cert);
  mbedtls_pk_free(&conf->key);
  mbedtls_ctr_drbg_free(&conf->ctr_drbg);
  mbedtls_entropy_free(&conf->entropy);
  delete conf;
  return 0;
}

// On success the caller owns the session, and ssl_session_free frees it, through net_close once
// registered. The size is rounded up to a multiple of 4 because aligned_alloc expects a size that
// is a multiple of the alignment.
void* ssl_srv_new(ssl_srv_conf* conf, net_conn* nc) {
  CHK_ASSERT(conf && nc, nullptr);
  auto* ssl = static_cast<mbedtls_ssl_context*>(aligned_alloc(4, (sizeof(mbedtls_ssl_context) + 3) / 4 * 4));
  if (!ssl) return nullptr;
  mbedtls_ssl_init(ssl);
  int ret = mbedtls_ssl_setup(ssl, &conf->conf);
  if (ret != 0) {
    LOG_ERR("mbedtls_ssl_setup returned %d", ret);
  } else {
    mbedtls_ssl_session_reset(ssl);
    mbedtls_ssl_set_bio(ssl, nc, net_sock_tls_send, net_sock_tls_recv, nullptr);
    const uint64_t start = os_time_ms();
    // A time-out of zero or less makes the limit 0, so the loop stops after its first pass
    // whatever that pass returned.
    const uint64_t limit = static_cast<uint64_t>(nc->timeout > 0 ? nc->timeout : 0);
    // Each pass waits up to the connection's time-out inside the transport callbacks; the pass
    // count is only a guard.
    for (int pass = 0; pass < 1000; ++pass) {
      ret = mbedtls_ssl_handshake(ssl);
      if ((ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) || os_time_ms() - start >= limit)
        break;
    }
    if (ret != 0) {
      char text[512];
      mbedtls_strerror(ret, text, sizeof(text));
      LOG_ERR("mbedtls_ssl_handshake eno=%d err=[%s]", ret, text);
      ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "%s", text);
    }
  }
  // A failed setup and a failed handshake both end here, so the session is freed in one place.
  if (ret != 0) {
    mbedtls_ssl_free(ssl);
    free(ssl);
    return nullptr;
  }
  LOG_VERB("Proto=[%s] Cipher=[%s]", mbedtls_ssl_get_version(ssl), mbedtls_ssl_get_ciphersuite(ssl));
  // Registered before the session is handed over, so that net_close can free it.
  ssl_net_register();
  net_set_ssl_proc(nc, ssl_recv_proc, ssl_send_proc);
  return ssl;
}

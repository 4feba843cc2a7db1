// Opening a connection from a URL, and the kind-independent read, write and
// close.
#define LOG_TAG "net"
#include "libnet/libnet.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libnet/net_priv.h"
#include "libnet/sock_event.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/var_chk.h"

namespace {
constexpr int kDefaultReadTimeoutS = 15;
constexpr int kDefaultConnectTimeoutS = 6;

// Reads the integer under key from the URL's query and passes it through var_int_check with the
// bounds 1 and 600 seconds and def as the fallback. For example, "read_timeout=20" gives 20.
int url_seconds(const char* url, const char* key, int def) {
  return var_int_check(url_get_query_int(url, key, def), key, 1, 600, def);
}

// The proxy description from the URL's "proxy" and "proxy_url" keys.
int open_proxy(const char* url, net_conn_param* param, errp_rec* errp) {
  // conf_proxy_get_by_keys answers 0 (proxy chosen), 1 (none) or -1. Only -1 is an error, so the 1
  // for a direct connection passes through, and net_open3 goes on.
  const int r = conf_proxy_get_by_keys(url, &param->proxy, errp);
  if (r < 0) {
    LOG_DBG("conf_proxy_get error: %s\n", errp_str(errp));
    // A failure always leaves an error code in errp, even when the lookup failed without setting
    // one.
    if (errp->verrno == 0) ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy failed");
  }
  return r;
}
}  // namespace

int net_open3(net_conn* nc, const char* url, net_conn_param* param, errp_rec* errp) {
  OS_ASSERT(errp != nullptr);
  CHK_ASSERT(nc && url, -1);
  // On the heap: a connection may be opened at the bottom of nested device
  // opens.
  std::vector<char> hidden_buf(URL_BUF_SIZE);
  char* const hidden = hidden_buf.data();
  parsed_url pu(url);
  // The URL goes into the log only through url_name_hide, which writes into the hidden buffer.
  if (pu.rc != 0) {
    LOG_DBG("url [%s] syntax error\n", url_name_hide(url, hidden));
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
    return -1;
  }
  const str_url& u = pu.url;
  // The memory loopback returns before the time-out and proxy steps, so its read time-out is not
  // taken from the URL.
  if (!strcmp(u.protocol, "net") && !strcmp(u.host, "mem")) {
    void* mem = net_mem_new();
    if (!mem) {
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    nc->type = NET_MEM_TYPE;
    nc->object = mem;
    return 0;
  }
  // A time-out the caller already set wins. Only 0 takes the URL's read_timeout; with the default
  // of 15 s that gives 15000 ms.
  if (nc->timeout == 0) nc->timeout = url_seconds(url, "read_timeout", kDefaultReadTimeoutS) * 1000;
  if (!url_is_tcp(&u)) {
    LOG_DBG("unkouwn protocol [%s]\n", u.protocol);
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
    return -1;
  }
  // The record exists only when the caller passed none and is freed when net_open3 returns;
  // open_proxy fills its proxy.
  std::unique_ptr<net_conn_param> local;  // 9 KiB: on the heap
  if (!param) {
    local.reset(new (std::nothrow) net_conn_param{});
    if (!local) {
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    // Without a connect_timeout key this is 6 s, that is 6000 ms. The abort record is the
    // connection's own.
    local->connect_timeout = url_seconds(url, "connect_timeout", kDefaultConnectTimeoutS) * 1000;
    local->abort = nc->abort;
    param = local.get();
  }
  // This runs for a caller's param too: its proxy is overwritten from the URL's proxy keys.
  const int pr = open_proxy(url, param, errp);
  if (pr < 0) return pr;
  const int port = url_get_port(&u);
  if (port == 0) {
    LOG_DBG("url [%s] needs to specify the port\n", url_name_hide(url, hidden));
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "needs to specify the port");
    return -1;
  }
  const bool want_tls = url_is_ssl(&u);
  const net_tls_ops* tls = want_tls ? net_get_tls_ops() : nullptr;
  if (want_tls && !tls) {
    // A program that opens TLS URLs registers its TLS library first; going
    // on without it would send in clear what was meant to be protected.
    LOG_DBG("url [%s] needs TLS, but no TLS provider is registered (net_set_tls_ops)\n",
            url_name_hide(url, hidden));
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "ssl connection failed: no TLS provider is registered");
    return -1;
  }
  // At most two passes. A failed TCP connect returns at once; only a handshake that fails with
  // VERR_TRY_AGAIN on the first pass gets a second, fresh connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    nc->type = NET_TCP_TYPE;
    nc->object = sock_tcp_connect(u.host, static_cast<uint16_t>(port), param, errp);
    if (!nc->object) {
      LOG_DBG("tcp_connect %s error: %s\n", url_name_hide(url, hidden), errp_str(errp));
      return -1;
    }
    if (!tls) return 0;
    int err = 0;
    // nc->err is cleared so that the reason the handshake leaves there belongs to this attempt
    // alone.
    memset(&nc->err, 0, sizeof(nc->err));
    nc->ssl = tls->connect(nc, u.host, &err);
    if (nc->ssl) return 0;
    LOG_DBG("ssl_cli_connect failed");
    // The socket is closed before the retry decision, so a retry always reconnects from scratch.
    net_conn_ops_of(nc->type)->close(nc);
    if (err == VERR_TRY_AGAIN && attempt == 0) {
      LOG_DBG("ssl_cli_connect aggin ...");
      // Clears the closed and stop flags the failed handshake's socket may have left.
      net_reset(nc);
      continue;
    }
    // The reason is copied out first: through net_open_ms, errp is &nc->err itself, which
    // errp_set2 rewrites.
    char why[sizeof(nc->err.msg)];
    snprintf(why, sizeof(why), "%s", errp_str(&nc->err));
    errp_set2(errp, __FILE__, __LINE__, __func__, VERR_GENERAL_FAILURE, why, "ssl connection failed");
    return -1;
  }
  return -1;
}

// The division truncates: 2500 ms becomes 2 s, and any ms below 1000 becomes 0.
int net_open_ms(net_conn* nc, const char* url, int ms) {
  CHK_ASSERT(nc && url, -1);
  // The caller's URL is not changed; the copy holds at most URL_BUF_SIZE - 1 characters.
  auto copy = std::make_unique<char[]>(URL_BUF_SIZE);
  snprintf(copy.get(), URL_BUF_SIZE, "%s", url);
  url_set_query_int_mode(copy.get(), "connect_timeout", ms / 1000, URL_SET_ALWAYS);
  // param is null, so the connect time-out and the proxy come from the copied URL.
  return net_open3(nc, copy.get(), nullptr, &nc->err);
}

long net_read(net_conn* nc, void* buf, size_t len) {
  CHK_ASSERT(nc, -1);
  const net_conn_ops* ops = net_conn_ops_of(nc->type);
  return ops ? ops->read(nc, buf, len) : -1;
}

long net_write(net_conn* nc, const void* buf, size_t len) {
  // A zero length returns before nc is checked, so it succeeds even for a null connection.
  if (len == 0) return 0;
  CHK_ASSERT(nc, -1);
  const net_conn_ops* ops = net_conn_ops_of(nc->type);
  return ops ? ops->write(nc, buf, len) : -1;
}

int net_close(net_conn* nc) {
  CHK_ASSERT(nc, -1);
  // Both flags are cleared first so that the kind's close, such as a TLS close-notify through the
  // socket loops, is not refused because of a stop or a peer close left over from use.
  nc->stop = 0;
  nc->closed = 0;
  const net_conn_ops* ops = net_conn_ops_of(nc->type);
  return ops ? ops->close(nc) : -1;
}

void net_reset(net_conn* nc) {
  CHK_ASSERT(nc);
  nc->closed = 0;
  nc->stop = 0;
}

const char* net_err_str(net_conn* nc) {
  CHK_ASSERT(nc, "");
  return errp_str(&nc->err);
}

int libnet_init() {
  const net_tls_ops* tls = net_get_tls_ops();
  if (tls) tls->init();
  return 0;
}

// The TLS provider's configuration is freed before the socket-event environment is torn down.
void libnet_exit() {
  const net_tls_ops* tls = net_get_tls_ops();
  if (tls) tls->exit();
  sock_env_exit();
}

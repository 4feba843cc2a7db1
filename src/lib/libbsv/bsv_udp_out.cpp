// The record output: structured-record packets to a UDP collector. The
// thread "bsvnet" opens the socket so that a log call never waits for name
// resolution; until it has, one packet is held and sent by the thread.
// close joins the thread, so it never outlives the logger that owns it.
#include "libbsv/bsv_udp_out.h"

#include <strings.h>

#include <cstring>

#include "libbsv/bsv_net.h"
#include "liblog/log2.h"
#include "liblog/log_out.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_thread.h"
#include "libpal/os/os_udp.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

struct log_bsv_udp {
  char url[8192];
  char host[8192];
  int32_t port;
  os_socket sock;
  uint32_t pending_len;
  uint32_t pending_flags;
  os_thread* thread;    // joined by close
  uint8_t thread_done;  // the thread has opened (or failed to open) the socket
  char pending[8192];
  os_mutex* lock;
};

void* bsvnet_thread(void* arg) {
  auto* out = static_cast<log_bsv_udp*>(arg);
  os_socket s = os_udp_open(out->host, out->port);
  os_mutex_guard g(out->lock);
  out->sock = s;
  if (s && out->pending_len) os_udp_send(s, out->pending, out->pending_len);
  out->pending_len = 0;
  out->thread_done = 1;
  return nullptr;
}

void udp_init(log_bsv_udp* out) {
  memset(out, 0, sizeof *out);
  out->port = 514;
}

int udp_open(log_bsv_udp* out, const char* url) {
  char shown[URL_BUF_SIZE];
  url_safe_hide_key(url ? url : "", shown);
  parsed_url u(url ? url : "");
  if (u.rc != 0 || !u.url.host[0]) {
    log2_printf(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, "log_bsv_udp_open", "url_parser%s failed\n",
                shown);
    return -1;
  }
  out->port = u.url.port ? u.url.port : 514;
  str_safecopy_trunc(out->host, sizeof out->host, u.url.host);
  bsv_net_set_scramble(strcasecmp(u.url.protocol, "udps") == 0 ? 1 : 0);
  if (!out->lock && !(out->lock = os_mutex_new())) return -1;
  out->pending_len = 0;
  out->thread_done = 0;
  str_safecopy_trunc(out->url, sizeof out->url, shown);
  out->thread = os_thread_init("bsvnet", bsvnet_thread, out, 0);
  if (!out->thread) {
    os_mutex_guard g(out->lock);
    out->thread_done = 1;  // no socket: packets are dropped
  }
  return 0;
}

int udp_send(uint32_t flags, const void* pkt, size_t len, void* user) {
  auto* out = static_cast<log_bsv_udp*>(user);
  if (!out || !out->lock || !pkt || !len) return 0;
  os_mutex_guard g(out->lock);
  if (!out->thread_done) {
    if (out->pending_len == 0 && len <= sizeof out->pending) {
      memcpy(out->pending, pkt, len);
      out->pending_len = static_cast<uint32_t>(len);
      out->pending_flags = flags;
    }
    return 0;
  }
  if (!out->sock) return 0;
  return static_cast<int>(os_udp_send(out->sock, pkt, len));
}

void udp_close(log_bsv_udp* out) {
  if (out->thread) {
    os_thread_wait(out->thread, -1, nullptr);
    os_thread_exit(out->thread);
    out->thread = nullptr;
  }
  if (out->sock) os_udp_close(out->sock);
  out->sock = nullptr;
  out->pending_len = 0;
  if (out->lock) os_mutex_free(out->lock);
  out->lock = nullptr;
  out->url[0] = 0;
}

void* kind_open(const char* url, int) {
  auto* out = static_cast<log_bsv_udp*>(os_malloc(sizeof(log_bsv_udp)));
  if (!out) return nullptr;
  udp_init(out);
  if (udp_open(out, url) == 0) return out;
  udp_close(out);
  os_free(out);
  return nullptr;
}

void kind_close(void* state) {
  auto* out = static_cast<log_bsv_udp*>(state);
  udp_close(out);
  os_free(out);
}

const char* kind_target(const void* state) { return static_cast<const log_bsv_udp*>(state)->url; }

constexpr log_out_kind kKind{kind_open, udp_send, nullptr, kind_close, kind_target, nullptr, nullptr};

}  // namespace

const log_out_kind* bsv_udp_out_kind() { return &kKind; }

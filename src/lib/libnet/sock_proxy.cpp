// Proxy handshakes. None is supported so far.
#define LOG_TAG "net"
#include "libnet/libnet.h"

os_socket proxy_tcp_connect(const char*, uint16_t, net_conn_param*, errp_rec* errp) {
  ERRP_SET(errp, VERR_NOT_SUPPORTED, nullptr);
  return nullptr;
}

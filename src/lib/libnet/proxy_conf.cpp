// Proxy choice. Only direct connections are supported so far.
#define LOG_TAG "net"
#include "libnet/libnet.h"

int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_info* proxy, errp_rec* errp) {
  if ((!proxy_url || !*proxy_url) && (!proxy_name || !*proxy_name)) {
    if (proxy) proxy->proto = PROXY_NONE;
    return 1;
  }
  ERRP_SET(errp, VERR_NOT_SUPPORTED, nullptr);
  return VERR_NOT_SUPPORTED;
}

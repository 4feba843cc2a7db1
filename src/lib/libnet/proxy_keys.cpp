// The proxy that a connection's URL names in its query.
#define LOG_TAG "net"
#include <cstring>
#include <string>

#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_url.h"

int conf_proxy_get_by_keys(const char* url, proxy_info* proxy, errp_rec* errp) {
  // Name-sized buffers: any value is read whole, so a long one is refused
  // here rather than cut to nothing.
  std::string coded(URL_BUF_SIZE, '\0'), decoded(URL_BUF_SIZE, '\0'), name(URL_BUF_SIZE, '\0');
  url_get_query_str(url, "proxy_url", "", coded.data(), coded.size());
  url_get_query_str(url, "proxy", "", name.data(), name.size());
  int rc = -1;
  if (coded[0] && !str_base64_is_valid(coded.c_str())) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy_url is not Base64");
  } else if (coded[0] && str_base64_decode(coded.c_str(), decoded.data(), decoded.size() - 1) < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy_url is longer than %zu bytes", decoded.size() - 1);
  } else if (strlen(name.c_str()) >= PROXY_NAME_SIZE) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy name is longer than %zu bytes", PROXY_NAME_SIZE - 1);
  } else {
    rc = conf_proxy_get(decoded.c_str(), name.c_str(), proxy, errp);
  }
  explicit_bzero(coded.data(), coded.size());
  explicit_bzero(decoded.data(), decoded.size());
  return rc;
}

// Client profiles and proxy entries: the input's first line is a device
// name, the rest is both the client file and the proxy file. Whatever they
// hold, a session name resolves or fails with an error, and the URL built
// from a profile or a proxy entry reads back with the same user, password,
// host and port (credentials are percent-encoded, never cut), or the
// profile or entry is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libnet/proxy_conf.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_url.h"
#include "libzqcli/client.h"

namespace {

std::string g_dir;

void check_profile(const char* name) {
  conf_client_info info;
  if (conf_client_get_info(name, &info, nullptr) != 0 || info.prot != CONF_CLIENT_ZQP) return;
  char url[URL_BUF_SIZE];
  if (conf_client_info_2_url(&info, url, sizeof url) != 0) return;
  const parsed_url p(url);
  FUZZ_CHECK(p.rc == 0, "the URL of a profile does not parse: %s", url);
  std::string host = info.ip;
  for (char& c : host)
    if (c == '_') c = ':';
  FUZZ_CHECK(host == p.url.host, "host [%s] read back as [%s] from %s", host.c_str(), p.url.host, url);
  const unsigned long port = *info.port ? strtoul(info.port, nullptr, 10) : 0;
  FUZZ_CHECK(p.url.port == port, "port [%s] read back as %d from %s", info.port, p.url.port, url);
  if (*info.user) {
    FUZZ_CHECK(!strcmp(p.url.user, info.user), "user [%s] read back as [%s] from %s", info.user, p.url.user, url);
    FUZZ_CHECK(!strcmp(p.url.passwd, info.pwd), "password read back different from %s", url);
  }
}

void check_proxy(const std::string& file, const char* name) {
  proxy_info proxy{};
  char url[URL_BUF_SIZE];
  if (conf_proxy_load(file.c_str(), name, &proxy, url, nullptr) != 0) return;
  if (proxy.port < 0 || proxy.port > 65535) return;
  const parsed_url p(url);
  FUZZ_CHECK(p.rc == 0, "the URL of a proxy entry does not parse: %s", url);
  FUZZ_CHECK(!strcmp(p.url.host, proxy.ip), "proxy host [%s] read back as [%s] from %s", proxy.ip, p.url.host, url);
  FUZZ_CHECK(p.url.port == proxy.port, "port %d read back as %d from %s", proxy.port, p.url.port, url);
  if (*proxy.user && *proxy.pwd) {
    FUZZ_CHECK(!strcmp(p.url.user, proxy.user), "proxy user read back different from %s", url);
    FUZZ_CHECK(!strcmp(p.url.passwd, proxy.pwd), "proxy password read back different from %s", url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  g_dir = fuzz_scratch_dir();
  fuzz_write_file(g_dir + "/zq_client.ini", nullptr, 0);
  FUZZ_CHECK(zq_conf_try_dir(g_dir.c_str()) == 0, "scratch directory refused");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const size_t nl = in.find('\n');
  const std::string name = in.substr(0, nl);
  const std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
  const std::string client = g_dir + "/zq_client.ini", proxies = g_dir + "/zq_proxy.ini";
  fuzz_write_file(client, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  fuzz_write_file(proxies, reinterpret_cast<const uint8_t*>(body.data()), body.size());

  char out[URL_BUF_SIZE];
  errp_rec err{};
  const int rc = conf_client_path_2_url(name.c_str(), out, &err);
  FUZZ_CHECK(rc == 0 || (rc == -1 && err.verrno != 0), "result %d without an error", rc);
  char sess[URL_BUF_SIZE], rest[URL_BUF_SIZE];
  url_split_name_path(name.c_str(), sess, rest, 1);
  if (*sess) check_profile(sess);
  check_proxy(proxies, name.c_str());
  char timeouts[URL_BUF_SIZE];
  if (name.size() < 1024) {
    strcpy(timeouts, name.c_str());
    FUZZ_CHECK(zq_conf_add_timeouts(timeouts) == 0, "time-outs not added");
  }
  return 0;
}

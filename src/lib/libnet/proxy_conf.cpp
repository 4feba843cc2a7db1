// Which proxy a connection uses, and the proxy file.
#define LOG_TAG "net"
#include "libnet/proxy_conf.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libzqcli/client.h"

namespace {

constexpr size_t kPwdHexSize = 256;

// A proxy description (9 KiB, a password in it) or a name-sized text on the
// heap, wiped when it goes: a connection may be opened at the bottom of
// nested device opens.
template <typename T>
struct wiped {
  std::unique_ptr<T> p{new (std::nothrow) T{}};
  ~wiped() {
    if (p) explicit_bzero(p.get(), sizeof(T));
  }
};
using name_text = std::array<char, URL_BUF_SIZE>;

// A value longer than its field is refused: a cut host or password would
// quietly reach another proxy or fail its login for no visible reason.
bool copy_field(char* out, size_t size, const char* value, const char* what, errp_rec* errp) {
  if (strlen(value) >= size) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy %s is longer than %zu bytes", what, size - 1);
    return false;
  }
  memcpy(out, value, strlen(value) + 1);
  return true;
}

std::string encoded(const char* text) {
  const size_t need = str_escape_uri_imp(nullptr, text, strlen(text), STR_URI_ROW_STRICT);
  std::string out(need, '\0');
  str_escape_uri_imp(out.data(), text, strlen(text), STR_URI_ROW_STRICT);
  return out.c_str();
}

// The candidate's parts into the description (the URL's or the file's).
int fill(proxy_info* proxy, const char* word, const char* host, int port, const char* user, const char* pwd,
         errp_rec* errp) {
  wiped<proxy_info> heap;
  if (!heap.p) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  proxy_info& p = *heap.p;
  const int id = conf_proxy_2_id(word, errp);
  if (id < 0) return -1;
  p.proto = id;
  str_safecopy_trunc(p.proto_name, sizeof p.proto_name, word);
  if (!copy_field(p.ip, sizeof p.ip, host, "ip", errp) || !copy_field(p.user, sizeof p.user, user, "user", errp) ||
      !copy_field(p.pwd, sizeof p.pwd, pwd, "pwd", errp))
    return -1;
  if (!*p.ip) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
    return -1;
  }
  if (port <= 0 || port > 65535) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
    return -1;
  }
  p.port = port;
  *proxy = p;
  return 0;
}

int fill_from_url(proxy_info* proxy, const char* text, const char* what, errp_rec* errp) {
  const parsed_url u(text);
  if (u.rc < 0) {
    std::vector<char> shown(URL_BUF_SIZE);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s [%s] invalid", what, url_name_hide(text, shown.data()));
    return -1;
  }
  return fill(proxy, u.url.protocol, u.url.host, u.url.port, u.url.user, u.url.passwd, errp);
}

}  // namespace

int conf_proxy_2_id(const char* word, errp_rec* errp) {
  if (word && !strcmp(word, "http")) return PROXY_HTTP;
  if (word && !strcmp(word, "socks4")) return PROXY_SOCKS4;
  if (word && !strcmp(word, "socks5")) return PROXY_SOCKS5;
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n", word ? word : "");
  return -1;
}

const char* conf_proxy_id_2_str(int id) {
  switch (id) {
    case PROXY_HTTP:
      return "http";
    case PROXY_SOCKS4:
      return "socks4";
    case PROXY_SOCKS5:
      return "socks5";
    default:
      return "unkown";
  }
}

int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_info* proxy, errp_rec* errp) {
  if (proxy_url && *proxy_url) return fill_from_url(proxy, proxy_url, "proxy url", errp) == 0 ? 0 : -1;
  std::vector<char> shown_buf(URL_BUF_SIZE);
  char* const shown = shown_buf.data();
  if (proxy_name && *proxy_name) {
    const char* path = os_getenv("ZQ_PROXY_FILE");
    if (!path) {
      // Said in the words the user can act on: the name given, and where a
      // named proxy is looked up.
      ERRP_SET(errp, VERR_INVALID_PARAMETER,
               "the proxy [%s] is named, but no proxy file is set: name one with the environment variable "
               "ZQ_PROXY_FILE (a zq_proxy.ini holding the proxy), or give the proxy as proxy_url=",
               url_name_hide(proxy_name, shown));
      return -1;
    }
    const std::string file = path;
    wiped<proxy_info> loaded;
    wiped<name_text> url;
    if (!loaded.p || !url.p) {
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    if (conf_proxy_load(file.c_str(), proxy_name, loaded.p.get(), url.p->data(), errp) != 0) return -1;
    LOG_DBG("use proxy=%s [%s]\n", proxy_name, url_name_hide(url.p->data(), shown));
    const proxy_info& l = *loaded.p;
    const int rc = fill(proxy, l.proto_name, l.ip, l.port, l.user, l.pwd, errp);
    return rc == 0 ? 0 : -1;
  }
  // An empty variable is one a script cleared: no proxy, as curl takes it.
  const char* env = os_getenv("http_proxy");
  if (!env || !*env) return 1;
  const std::string text = env;
  if (fill_from_url(proxy, text.c_str(), "env url", errp) != 0) return -1;
  LOG_DBG("use http_proxy=%s\n", url_name_hide(text.c_str(), shown));
  return 0;
}

int conf_proxy_load(const char* path, const char* name, proxy_info* proxy, char* url_out, errp_rec* errp) {
  url_out[0] = 0;
  errno = 0;
  conf_handle* h = conf_load(path);
  if (!h) {
    // A name the system cannot take may be refused before it is tried.
    const int eno = errno ? errno : strlen(path) >= PATH_MAX ? ENAMETOOLONG : 0;
    const char* why = eno ? os_strerror_of(eno) : "not a settings file";
    // The reason ends the line: a name too long to quote whole with it
    // (the system takes names of up to 4095 characters) is told by its length.
    std::string text = std::string("conf_load [") + path + "] failed [" + why + "]";
    if (text.size() >= sizeof(errp_rec::msg))
      text = std::string("conf_load of the proxy file failed [") + why + "]: its name holds " +
             std::to_string(strlen(path)) + " characters";
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", text.c_str());
    return -1;
  }
  int rc = -1;
  wiped<proxy_info> heap;
  if (!heap.p) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    conf_free(h);
    return -1;
  }
  proxy_info& p = *heap.p;
  char hex[kPwdHexSize];
  // A mistyped name may be a proxy URL with its password: shown as names are.
  std::vector<char> shown_buf(URL_BUF_SIZE);
  const char* const shown = url_name_hide(name, shown_buf.data());
  if (!conf_has_section(h, name)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", shown);
  } else if (copy_field(p.proto_name, sizeof p.proto_name, conf_get_str(h, name, "proto", ""), "proto", errp) &&
             (p.proto = conf_proxy_2_id(p.proto_name, errp)) > 0 &&
             copy_field(p.ip, sizeof p.ip, conf_get_str(h, name, "ip", ""), "ip", errp) &&
             copy_field(p.user, sizeof p.user, conf_get_str(h, name, "user", ""), "user", errp) &&
             copy_field(hex, sizeof hex, conf_get_str(h, name, "pwd", ""), "pwd", errp)) {
    p.port = conf_get_int(h, name, "port", 0);
    const int n = *hex ? str_hex_decode_bin(hex, 1, p.pwd, sizeof p.pwd) : 0;
    if (n < 0 || strlen(p.pwd) != static_cast<size_t>(n)) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy pwd [%s] invalid", shown);
    } else if (!url_host_fits(p.ip)) {
      // An ip the entry's URL would not read back whole (a '/', '@' or a
      // blank in it) gives that URL another host and port; conf_proxy_save
      // refuses to write one.
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy [%s] ip [%s] is not a host name or address", shown, p.ip);
    } else {
      rc = 0;
    }
  }
  conf_free(h);
  if (rc == 0) {
    std::string host = strchr(p.ip, ':') ? std::string("[") + p.ip + "]" : std::string(p.ip);
    std::string url = std::string(p.proto_name) + "://";
    if (*p.user && *p.pwd) url += encoded(p.user) + ":" + encoded(p.pwd) + "@";
    url += host + ":" + std::to_string(p.port);
    str_safecopy_secret(url_out, URL_BUF_SIZE, url.c_str());
    std::fill(url.begin(), url.end(), '\0');
    *proxy = p;
  }
  memset(hex, 0, sizeof hex);
  return rc;
}

int conf_proxy_save(const char* path, const char* name, const proxy_info* proxy) {
  if (!url_host_fits(proxy->ip)) {
    LOG_ERR("proxy [%s] ip [%s] is not a host name or address\n", name, proxy->ip);
    return -1;
  }
  conf_handle* h = conf_create_load(path);
  if (!h) {
    LOG_ERR("conf_create_load %s failed\n", path);
    return -1;
  }
  // The file holds passwords: private from its creation on.
  conf_set_file_mode(h, 0600);
  char hex[kPwdHexSize];
  if (str_bin_encode_hex(proxy->pwd, -1, hex, sizeof hex) < 0) {
    LOG_ERR("encode data failed\n");
    conf_free(h);
    return -1;
  }
  int rc = conf_set_str(h, name, "proto", conf_proxy_id_2_str(proxy->proto));
  rc |= conf_set_str(h, name, "ip", proxy->ip);
  rc |= conf_set_int(h, name, "port", proxy->port);
  rc |= conf_set_str(h, name, "user", proxy->user);
  rc |= conf_set_str(h, name, "pwd", hex);
  memset(hex, 0, sizeof hex);
  // A name or value the file cannot hold is refused, not saved in part.
  rc = rc != 0 ? -1 : conf_save_file(h);
  conf_free(h);
  return rc;
}

str_vector* conf_proxy_list() {
  const char* path = zq_conf_proxy_file();
  if (!*path) return nullptr;
  conf_handle* h = conf_load(path);
  if (!h) return nullptr;
  str_vector* v = conf_get_sections(h);
  conf_free(h);
  return v;
}

char* conf_proxy_name_at(int index, char* name_out) {
  name_out[0] = 0;
  if (index <= 0) return name_out;
  str_vector* v = conf_proxy_list();
  if (v && static_cast<uint32_t>(index) <= v->len) str_safecopy_trunc(name_out, PROXY_NAME_SIZE, v->items[index - 1]);
  if (v) str_vector_free(v);
  return name_out;
}

char* conf_proxy_load_at(int index, char* name_out, proxy_info* proxy) {
  conf_proxy_name_at(index, name_out);
  if (*name_out) {
    char url[URL_BUF_SIZE];
    conf_proxy_load(zq_conf_proxy_file(), name_out, proxy, url, nullptr);
    memset(url, 0, sizeof url);
  }
  return name_out;
}

int conf_proxy_load_url(const char* name, char* url_out) {
  proxy_info scratch{};
  const int rc = conf_proxy_load(zq_conf_proxy_file(), name, &scratch, url_out, nullptr);
  memset(&scratch, 0, sizeof scratch);
  return rc;
}

int conf_proxy_rename_save(const char* old_name, const char* new_name, const proxy_info* proxy) {
  const char* path = zq_conf_proxy_file();
  if (strcmp(old_name, new_name) != 0) {
    conf_handle* h = conf_create_load(path);
    if (!h) {
      LOG_ERR("conf_create_load %s failed\n", path);
      return -1;
    }
    conf_set_file_mode(h, 0600);
    if (conf_rename_section(h, old_name, new_name) == 0) conf_save_file(h);
    conf_free(h);
  }
  return conf_proxy_save(path, new_name, proxy);
}

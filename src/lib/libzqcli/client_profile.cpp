// Session profiles of the client file and the URLs they stand for.
#define LOG_TAG "zqcli"
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libzqcli/client.h"
#include "libzqcli/client_file.h"

namespace {

// Default passed to conf_get_str to tell an absent key from one stored empty.
constexpr char kMissing[] = "error_val!!!";
// The most digits a URL's port may have.
constexpr size_t kMaxPortDigits = 12;

// "session/" plus a name of up to 255 bytes (the room in conf_client_info::name) is 263 bytes,
// inside the 300.
struct section_name {
  char text[300];
  explicit section_name(const char* name) { str_sprintf_s2(text, sizeof text, "session/%s", name); }
};

// A value longer than its field is refused: a cut password or host would
// quietly log in as someone else or reach another server.
bool get_field(conf_handle* h, const char* sec, const char* key, const char* def, char* out, size_t size,
               const char* name, errp_rec* errp) {
  // def comes back for an absent key, so the length test covers defaults too.
  const char* v = conf_get_str(h, sec, key, def);
  if (strlen(v) >= size) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "'%s' %s is longer than %zu bytes", name, key, size - 1);
    return false;
  }
  // Copies the terminator as well; size was just checked to hold it.
  memcpy(out, v, strlen(v) + 1);
  return true;
}

void append_encoded(std::string& s, const char* text) {
  // Two passes: the first, with a null target, gives the size; the second fills it.
  const size_t need = str_escape_uri_imp(nullptr, text, strlen(text), STR_URI_ROW_STRICT);
  std::string enc(need, '\0');
  str_escape_uri_imp(enc.data(), text, strlen(text), STR_URI_ROW_STRICT);
  // Appended through c_str, so the copy ends at the first NUL in enc.
  s += enc.c_str();
}

// The profile's host as its URL carries it: '_' stands for ':'.
std::string url_host(const conf_client_info* info) {
  // Example: "fe80__1" becomes "fe80::1"; conf_client_info_2_url then puts it in brackets.
  std::string host = info->ip;
  for (char& c : host)
    if (c == '_') c = ':';
  return host;
}

// A zqp profile whose URL would not read back the same is refused: a host
// holding '@' or a delimiter would hand the password before it, or the
// connection, to another name, and a port with more than digits would
// become part of the path.
bool parts_fit(const conf_client_info* info, errp_rec* errp) {
  if (!url_host_fits(url_host(info).c_str())) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "'%s' ip [%s] is not a host name or address", info->name, info->ip);
    return false;
  }
  const size_t digits = strlen(info->port);
  // An empty port passes (the protocol's default); "70000" or "80a" is refused.
  if (!str_is_digits(info->port) || digits > kMaxPortDigits || (digits && strtoul(info->port, nullptr, 10) > 65535)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "'%s' port [%s] is not a number up to 65535", info->name, info->port);
    return false;
  }
  return true;
}

// fmt gets the client file path as its one argument.
conf_handle* open_or_log(int create, const char* fmt) {
  conf_handle* h = zq_client_open(create);
  if (!h) LOG_ERR(fmt, zq_conf_client_file());
  return h;
}

// The handle is freed whether or not the save succeeded.
int save_and_free(conf_handle* h) {
  const int rc = conf_save_file(h);
  conf_free(h);
  return rc == 0 ? 0 : -1;
}

}  // namespace

int conf_client_get_info(const char* name, conf_client_info* info, errp_rec* errp) {
  // Zeroed first, so fields a protocol does not read stay empty.
  memset(info, 0, sizeof *info);
  conf_handle* h = zq_client_open(0);
  if (!h) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "conf_load [%s] failed", zq_conf_client_file());
    return -1;
  }
  int rc = -1;
  const section_name sec(name);
  char prot[32];
  // A name too long for info->name fails; the prot lookup still runs, and the chain below sets the
  // first error that applies.
  const bool name_fits = strlen(name) < sizeof info->name;
  if (name_fits) memcpy(info->name, name, strlen(name) + 1);
  // kMissing marks an absent prot; a prot of 32 bytes or more is cut and then matches none of the
  // names below.
  str_safecopy_trunc(prot, sizeof prot, conf_get_str(h, sec.text, "prot", kMissing));
  if (!name_fits) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "session name is longer than %zu bytes", sizeof info->name - 1);
  } else if (!strcmp(prot, kMissing)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "'%s' does not exist", name);
  } else if (!strcmp(prot, "zqp")) {
    info->prot = CONF_CLIENT_ZQP;
    // Only the presence of ip is required here; an ip stored empty passes and is read as "".
    if (!strcmp(conf_get_str(h, sec.text, "ip", kMissing), kMissing)) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "Failed to get ip");
    } else {
      info->use_ssl = conf_get_int(h, sec.text, "use_ssl", 0) ? 1 : 0;
      // Defaults apply to absent keys: bs 2M, fmod 644, dmod 755, the rest empty.
      const struct {
        const char* key;
        const char* def;
        char* out;
        size_t size;
      } fields[] = {{"ip", "", info->ip, sizeof info->ip},       {"port", "", info->port, sizeof info->port},
                    {"user", "", info->user, sizeof info->user}, {"pwd", "", info->pwd, sizeof info->pwd},
                    {"bs", "2M", info->bs, sizeof info->bs},     {"fmod", "644", info->fmod, sizeof info->fmod},
                    {"dmod", "755", info->dmod, sizeof info->dmod},
                    {"proxy", "", info->proxy, sizeof info->proxy}};
      rc = 0;
      for (const auto& f : fields)
        if (!get_field(h, sec.text, f.key, f.def, f.out, f.size, name, errp)) {
          rc = -1;
          break;
        }
    }
  } else if (!strcmp(prot, "net")) {
    // net and loc profiles carry only prot; the name was copied above.
    info->prot = CONF_CLIENT_NET;
    rc = 0;
  } else if (!strcmp(prot, "loc")) {
    info->prot = CONF_CLIENT_LOC;
    rc = 0;
  } else {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported protocol [%s]", prot);
  }
  conf_free(h);
  return rc;
}

int conf_client_set_info(const conf_client_info* info) {
  // create: saving a first profile makes the client file, mode 0600.
  conf_handle* h = open_or_log(1, "conf_load %s failed\n");
  if (!h) return -1;
  const section_name sec(info->name);
  int rc = 0;
  if (info->prot == CONF_CLIENT_ZQP) {
    errp_rec err{};
    // A zqp profile whose URL would not read back the same is not written; its reason is logged,
    // as this call has no errp.
    if (!parts_fit(info, &err)) {
      LOG_ERR("%s\n", errp_str(&err));
      conf_free(h);
      return -1;
    }
    // Results are ORed, so any failed set leaves rc non-zero and the file unsaved.
    rc |= conf_set_str(h, sec.text, "prot", "zqp");
    rc |= conf_set_int(h, sec.text, "use_ssl", info->use_ssl);
    const struct {
      const char* key;
      const char* value;
    } fields[] = {{"ip", info->ip},     {"port", info->port}, {"user", info->user},
                  {"pwd", info->pwd},   {"bs", info->bs},     {"fmod", info->fmod},
                  {"dmod", info->dmod}, {"proxy", info->proxy}};
    for (const auto& f : fields) rc |= conf_set_str(h, sec.text, f.key, f.value);
  } else if (info->prot == CONF_CLIENT_NET) {
    rc = conf_set_str(h, sec.text, "prot", "net");
  } else {
    LOG_ERR("cc->prot=%d error\n", info->prot);
  }
  // A name or value the file cannot hold is refused whole, never half
  // written.
  if (rc != 0) {
    conf_free(h);
    return -1;
  }
  return save_and_free(h);
}

int conf_client_is_exist(const char* name) {
  // Opens with create, so asking about a name makes a missing client file.
  conf_handle* h = open_or_log(1, "conf_load [%s] failed\n");
  if (!h) return -1;
  const int rc = conf_has_section(h, section_name(name).text);
  conf_free(h);
  return rc;
}

int conf_client_del(const char* name) {
  // Without create: a missing file gives -1.
  conf_handle* h = zq_client_open(0);
  if (!h) return -1;
  if (conf_del_section(h, section_name(name).text) != 0) {
    conf_free(h);
    return -1;
  }
  return save_and_free(h);
}

int conf_client_copy_move(const char* old_name, const char* new_name) {
  conf_handle* h = open_or_log(1, "conf_load %s failed\n");
  if (!h) return -1;
  // Saved only when conf_rename_section succeeded.
  if (conf_rename_section(h, section_name(old_name).text, section_name(new_name).text) != 0) {
    conf_free(h);
    return -1;
  }
  return save_and_free(h);
}

int conf_walk_item(conf_walk_fn fn, void* user) {
  conf_handle* h = open_or_log(1, "conf_load %s failed\n");
  if (!h) return -1;
  // Every walk writes the two built-in sessions and saves, so they exist even in a new file;
  // localhost is then walked, network is not.
  conf_set_str(h, "session/localhost", "prot", "loc");
  conf_set_str(h, "session/network", "prot", "net");
  conf_save_file(h);
  // The handle is freed before the walk because conf_client_get_info opens the file again for each
  // name.
  str_vector* secs = conf_get_sections_glob(h, "session/*");
  conf_free(h);
  for (uint32_t i = 0; secs && i < secs->len; ++i) {
    // Skips the "session/" prefix, which the glob matched.
    const char* name = secs->items[i] + strlen("session/");
    if (!strcmp(name, "network") || !strcmp(name, "_Quick_Connection")) continue;
    conf_client_info info;
    // A section conf_client_get_info rejects, such as one with an unsupported prot, gets no
    // callback.
    if (conf_client_get_info(name, &info, nullptr) == 0 && fn) fn(user, name, info.prot);
  }
  if (secs) str_vector_free(secs);
  return 0;
}

int conf_client_info_2_url(const conf_client_info* info, char* out, size_t size) {
  std::string s;
  if (info->prot == CONF_CLIENT_ZQP) {
    // The same test conf_client_set_info applies; failure empties out when size allows and gives
    // -1.
    if (!parts_fit(info, nullptr)) {
      if (size) out[0] = 0;
      return -1;
    }
    s = info->use_ssl ? "zqps://" : "zqp://";
    if (*info->user) {
      append_encoded(s, info->user);
      if (*info->pwd) {
        s += ':';
        append_encoded(s, info->pwd);
      }
      s += '@';
    }
    const std::string host = url_host(info);
    s += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (*info->port) s.append(":").append(info->port);
    if (*info->proxy) {
      // url_set_query edits a URL_BUF_SIZE buffer in place, so s is copied into one first; a URL
      // too long for it gives STR_SAFE_OVERFLOW with out emptied.
      char url[URL_BUF_SIZE];
      if (s.size() >= sizeof url || str_safecopy_secret(url, sizeof url, s.c_str()) != 0 ||
          url_set_query(url, "proxy", info->proxy, 1, URL_SET_ALWAYS) != 0) {
        out[0] = 0;
        return STR_SAFE_OVERFLOW;
      }
      s = url;
    }
  } else if (info->prot == CONF_CLIENT_NET) {
    // A net URL names the session itself.
    s = std::string("net://") + info->name;
  } else if (info->prot == CONF_CLIENT_LOC) {
    s = "loc://";
  }
  // Any other prot leaves s empty, so out becomes "".
  return str_safecopy_secret(out, size, s.c_str());
}

int conf_client_get_url(const char* name, char* out, errp_rec* errp) {
  out[0] = 0;
  conf_client_info info;
  if (conf_client_get_info(name, &info, errp) != 0) return -1;
  // Tested here with errp, since conf_client_info_2_url tests without one and would give only -1.
  if (info.prot == CONF_CLIENT_ZQP && !parts_fit(&info, errp)) {
    // The stack copy of the password is wiped on this return and after the URL is built.
    memset(info.pwd, 0, sizeof info.pwd);
    return -1;
  }
  const int rc = conf_client_info_2_url(&info, out, URL_BUF_SIZE);
  memset(info.pwd, 0, sizeof info.pwd);
  // Past the check above, a non-zero copy result means out was too small.
  if (rc != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "'%s' url is too long", name);
    return -1;
  }
  return 0;
}

int conf_client_name_2_url(const char* name, char* out, errp_rec* errp) {
  if (!name || !*name) {
    out[0] = 0;
    return 0;
  }
  return conf_client_get_url(name, out, errp);
}

int conf_client_path_2_url(const char* text, char* out, errp_rec* errp) {
  // The four texts on the heap: a session's device may lie at the bottom of
  // nested device opens.
  std::vector<char> texts(4 * URL_BUF_SIZE);
  // Four consecutive URL_BUF_SIZE pieces of the one vector.
  char* const work = texts.data();
  char* const name = work + URL_BUF_SIZE;
  char* const rest = name + URL_BUF_SIZE;
  char* const url = rest + URL_BUF_SIZE;
  if (str_safecopy_secret(work, URL_BUF_SIZE, text) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "name is too long");
    return -1;
  }
  // Normalised before the "///" test, so the test sees the normalised form.
  url_text_normalize(work);
  if (strncmp(work, "///", 3) != 0) {
    str_safecopy_secret(out, URL_BUF_SIZE, work);
    return 0;
  }
  // Splits the "///" text into the session name and the remainder.
  url_split_name_path(work, name, rest, 1);
  if (conf_client_name_2_url(name, url, errp) != 0) return -1;
  // A loc session gives no scheme: the result is the plain path.
  if (!strncasecmp(url, "loc://", 6)) url[0] = 0;
  int rc = 0;
  // The query is appended first and rest is cut at '?', so url_add_path gets only the path part.
  if (char* q = strchr(rest, '?')) {
    rc = url_append_query(url, q + 1);
    *q = 0;
  }
  if (rc == 0 && *rest) rc = url_add_path(url, rest);
  if (rc != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "'%s' url is too long", name);
    return -1;
  }
  url_text_normalize(url);
  str_safecopy_secret(out, URL_BUF_SIZE, url);
  return 0;
}

int conf_client_path_2_url_inplace(char* text) {
  char out[URL_BUF_SIZE];
  // text must have room for URL_BUF_SIZE bytes: the result is copied back with that bound.
  if (conf_client_path_2_url(text, out, nullptr) != 0) return -1;
  str_safecopy_secret(text, URL_BUF_SIZE, out);
  return 0;
}

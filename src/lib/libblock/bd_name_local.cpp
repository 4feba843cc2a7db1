// Local names: used whole or refused before anything is opened or made.
#include <limits.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libblock/bd_priv.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_url.h"

int bd_local_name_check(const char* name, errp_rec* errp) {
  const bool plain = url_is_plain_path(name);
  if (!plain && url_get_type(name) != URL_TYPE_FILE) return 0;
  const std::unique_ptr<parsed_url> p(new (std::nothrow) parsed_url(name));
  if (!p) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return VERR_NO_MEMORY;
  }
  if (p->rc < 0) return 0;  // refused by the parse check, with its reason
  // A file:// name reaches this machine's files only. Any other host would
  // be read as the path after it ("/" for file://name), a file the user did
  // not name.
  const char* host = p->url.host;
  if (!plain && *host && strcasecmp(host, "localhost") != 0) {
    // No host name is longer; a longer text would crowd out the reason.
    const bool shown = strlen(host) <= 255;
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "a file:// name is file:///path or file://localhost/path, and its host%s%s%s is not localhost",
             shown ? " [" : "", shown ? host : "", shown ? "]" : "");
    return VERR_INVALID_PARAMETER;
  }
  // The system takes a path of PATH_MAX bytes, its terminator included: a
  // longer one is refused here, not cut and not tried.
  std::vector<char> prepared(URL_BUF_SIZE);
  if (!os_file_norm_path(p->url.path, 0, prepared.data(), prepared.size())) return 0;
  const size_t n = strlen(prepared.data());
  if (n < PATH_MAX) return 0;
  ERRP_SET(errp, VERR_FILENAME_TOO_LONG,
           "the path has %zu characters, more than the %d the system takes: File name too long", n, PATH_MAX - 1);
  return VERR_FILENAME_TOO_LONG;
}

bool bd_local_path(const char* name, std::string* path) {
  const parsed_url p(name);
  if (p.rc < 0 || strcasecmp(p.url.protocol, "file") != 0 || !*p.url.path) return false;
  *path = p.url.path;
  return true;
}

#include "libpal/string/str_url.h"

#include <cstring>
#include <string>
#include <string_view>

#include "libpal/string/str_escape.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kUrlMax = 8192;

// Unquoted, trimmed and with '/' for every '\'; false when the text does not
// fit the working buffer (reported by the bounded copy).
bool normalize(const char* url, char* work) {
  if (str_safecopy(work, kUrlMax, url) != 0) return false;
  const char* t = str_unquote(work);
  if (t != work) memmove(work, t, strlen(t) + 1);
  for (char* p = work; *p; ++p)
    if (*p == '\\') *p = '/';
  return true;
}

bool ends_host(char c) { return c == 0 || strchr(" \t\n\v\f\r\\&/:?", c) != nullptr; }

// The path of a text with a protocol, starting after "://" or "///".
std::string url_path_after_protocol(const char* p) {
  if (const char* at = strchr(p, '@')) p = at + 1;  // credentials
  if (*p == '[') {
    const char* close = strchr(p, ']');
    p = close ? close + 1 : p + strlen(p);
  } else {
    while (!ends_host(*p)) ++p;
  }
  if (*p == ':') {
    ++p;
    for (int i = 0; i < 12 && *p >= '0' && *p <= '9'; ++i) ++p;
  }
  while (*p && strchr(" \t\n\v\f\r", *p)) ++p;
  std::string path(p, strcspn(p, "?#"));
  return path.empty() ? "/" : path;
}

}  // namespace

int url_get_path(const char* url, char* out, size_t size) {
  if (!url || !out) return -1;
  char work[kUrlMax];
  if (!normalize(url, work)) work[0] = 0;
  std::string path;
  if (strncmp(work, "///", 3) == 0) {
    path = url_path_after_protocol(work + 3);
  } else if (const char* sep = strstr(work, "://")) {
    path = url_path_after_protocol(sep + 3);
  } else {
    path.assign(work, strcspn(work, "?"));
  }
  if (path.empty()) return -1;
  return str_safecopy(out, size, path.c_str());
}

int url_get_query(const char* url, const char* key, const char* def, char* out, size_t size) {
  const char* found = nullptr;
  std::string value;
  if (url && key) {
    const char* q = strchr(url, '?');
    std::string_view rest = q ? q + 1 : url;
    constexpr std::string_view blanks = " \t\n\v\f\r";
    auto trim = [&](std::string_view s) {
      const size_t b = s.find_first_not_of(blanks);
      if (b == std::string_view::npos) return std::string_view();
      return s.substr(b, s.find_last_not_of(blanks) - b + 1);
    };
    while (true) {
      const size_t amp = rest.find('&');
      const std::string_view item = rest.substr(0, amp);
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) break;  // an item without '=' ends the search
      if (trim(item.substr(0, eq)) == key) {
        value = trim(item.substr(eq + 1));
        found = value.c_str();
        break;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  if (!found) return str_safecopy(out, size, def ? def : "");
  char work[kUrlMax];
  if (value.size() >= sizeof(work)) return str_safecopy(out, size, def ? def : "");
  str_unescape_url_args(value.c_str(), work, sizeof(work));
  return str_safecopy(out, size, work);
}

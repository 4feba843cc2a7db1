// Server texts of the URL driver; see bd_curl_text.h.
#include "libblock/bd_curl_text.h"

#include <strings.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_utf.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A run of decimal digits as a non-negative value; false on no digits or
// on overflow. s advances past the digits.
bool take_num(std::string_view& s, int64_t* v) {
  size_t i = 0;
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    if (n > (INT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  if (i == 0) return false;
  s.remove_prefix(i);
  *v = n;
  return true;
}

// The header's name and value, or false when the line has no ':'.
bool split_header(std::string_view line, std::string_view* name, std::string_view* value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *name = trim(line.substr(0, colon));
  *value = trim(line.substr(colon + 1));
  return true;
}

// Every word of the line that holds a '?' (a request target, a URL in
// libcurl's text) shown as device names are shown: values of secret and of
// unknown keys and items without '=' become "_".
std::string mask_query_words(std::string_view line) {
  static constexpr std::string_view kStops = " \t\r\n'\"<>";
  std::string out;
  for (size_t start = 0; start < line.size();) {
    const size_t stop = line.find_first_not_of(kStops, start);
    out.append(line.substr(start, std::min(stop, line.size()) - start));
    if (stop == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(kStops, stop), line.size());
    const std::string word(line.substr(stop, end - stop));
    char shown[URL_BUF_SIZE];
    out += word.find('?') == std::string::npos ? word : url_name_hide(word.c_str(), shown);
    start = end;
  }
  return out;
}

// A cookie name or value: printable, and without what separates the
// items and fields of a cookie list.
bool cookie_text_ok(std::string_view s, bool name) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ';' || (name && (c == '=' || is_blank(c))))
      return false;
  return true;
}

}  // namespace

int curl_cookie_lines(const char* cookie, const char* host, int secure, std::vector<std::string>* lines) {
  if (!cookie || !host || !*host || !lines) return -1;
  lines->clear();
  const std::string_view all(cookie), h(host);
  if (!cookie_text_ok(h, true) || h.find('/') != std::string_view::npos) return -1;
  for (size_t start = 0; start <= all.size();) {
    const size_t end = std::min(all.find(';', start), all.size());
    const std::string_view item = trim(all.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return -1;
    const std::string_view name = trim(item.substr(0, eq)), value = trim(item.substr(eq + 1));
    if (name.empty() || !cookie_text_ok(name, true) || !cookie_text_ok(value, false)) return -1;
    // Netscape fields: host, host-only, path, secure, session, name, value.
    std::string line(h);
    line.append("\tFALSE\t/\t").append(secure ? "TRUE" : "FALSE").append("\t0\t");
    line.append(name).append("\t").append(value);
    lines->push_back(std::move(line));
  }
  return lines->empty() ? -1 : 0;
}

int curl_parse_content_range(const char* line, size_t len, curl_range* out) {
  if (!line || !out) return -1;
  std::string_view name, v;
  if (!split_header(std::string_view(line, len), &name, &v) || !iequal(name, "Content-Range")) return 0;
  if (v.size() < 6 || strncasecmp(v.data(), "bytes", 5) != 0 || !is_blank(v[5])) return -1;
  v.remove_prefix(6);
  v = trim(v);
  curl_range r{};
  if (!take_num(v, &r.first) || v.empty() || v.front() != '-') return -1;
  v.remove_prefix(1);
  if (!take_num(v, &r.last) || v.empty() || v.front() != '/') return -1;
  v.remove_prefix(1);
  if (v == "*") {
    r.total = -1;
  } else if (!take_num(v, &r.total) || !v.empty()) {
    return -1;
  }
  if (r.last < r.first || (r.total >= 0 && r.last >= r.total)) return -1;
  *out = r;
  return 1;
}

int curl_is_status_line(const char* line, size_t len) {
  return line && len >= 5 && strncmp(line, "HTTP/", 5) == 0 ? 1 : 0;
}

int curl_header_value(const char* line, size_t len, const char* name, std::string* value) {
  std::string_view n, v;
  if (!line || !name || !split_header(std::string_view(line, len), &n, &v) || !iequal(n, name)) return 0;
  if (value) value->assign(v);
  return 1;
}

std::string curl_visible(const char* data, size_t len) {
  std::string out;
  if (!data) return out;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len;) {
    if (data[i] == '\r' && i + 1 < len && data[i + 1] == '\n') {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8_get_char(data + i, len - i, &cp);
    const bool shown = n > 0 && (cp == '\n' || cp == '\t' || (cp >= 0x20 && cp != 0x7f && (cp < 0x80 || cp > 0x9f)));
    if (shown) {
      out.append(data + i, n);
      i += n;
      continue;
    }
    // Byte by byte: what follows an invalid lead byte may be a character.
    for (size_t k = 0; k < (n ? n : 1); ++k) {
      const auto c = static_cast<unsigned char>(data[i + k]);
      out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    }
    i += n ? n : 1;
  }
  return out;
}

int curl_is_sys_key(const char* key) {
  static const char* const kKeys[] = {
      // the block layer's
      "sector_off", "sector_size", "flags", "vol_idx", "alg", "key", "wcache",
      // the network time-outs and this driver's
      "connect_timeout", "read_timeout", "write_timeout", "proxy_url", "proxy", "username", "password",
      "cookie", "ftpport", "debug"};
  if (!key) return 0;
  for (const char* k : kKeys)
    if (strcmp(k, key) == 0) return 1;
  return 0;
}

std::string curl_strip_sys_keys(const char* url) {
  if (!url) return {};
  const std::string_view all(url);
  const size_t mark = all.find('?');
  if (mark == std::string_view::npos) return std::string(all);
  std::string out(all.substr(0, mark));
  const std::string_view q = all.substr(mark + 1);
  bool first = true;
  for (size_t start = 0; start <= q.size();) {
    const size_t end = std::min(q.find('&', start), q.size());
    const std::string_view item = q.substr(start, end - start);
    const size_t eq = item.find('=');
    // The key as the lookups read it (trimmed), and as a decoder would.
    std::string raw(trim(item.substr(0, eq == std::string_view::npos ? item.size() : eq)));
    char decoded[URL_BUF_SIZE];
    if (raw.size() >= sizeof decoded || str_unescape_url_args(raw.c_str(), decoded, sizeof decoded) != 0)
      decoded[0] = 0;
    // An empty item is the server's as every other: it goes as typed.
    const bool drop = curl_is_sys_key(raw.c_str()) || curl_is_sys_key(str_trim(decoded));
    if (!drop) {
      out += first ? '?' : '&';
      out += item;
      first = false;
    }
    start = end + 1;
  }
  return out;
}

std::string curl_strip_userinfo(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const size_t start = sep + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end - 1);
  if (end == start || at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::string curl_mask_debug(const char* data, size_t len) {
  std::string out;
  if (!data) return out;
  const std::string_view all(data, len);
  static const char* const kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    end = end == std::string_view::npos ? all.size() : end + 1;
    std::string_view line = all.substr(start, end - start);
    // A line is shown up to a NUL, as a C text would show it: a name with a
    // NUL in it is judged by what shows.
    // The line keeps its end, so that what follows the NUL cannot join the
    // next line.
    const size_t nul = line.find('\0');
    const bool cut = nul != std::string_view::npos;
    if (cut) line = line.substr(0, nul);
    std::string_view name, value;
    bool secret = false;
    if (split_header(line, &name, &value))
      for (const char* s : kSecret) secret = secret || iequal(name, s);
    if (secret) {
      out.append(name).append(": ***\n");
    } else if (line.size() >= 4 && strncasecmp(line.data(), "PASS", 4) == 0 &&
               (line.size() == 4 || is_blank(line[4]) || line[4] == '\r' || line[4] == '\n')) {
      out.append("PASS ***\n");
    } else {
      out.append(mask_query_words(line));
      if (cut) out += '\n';
    }
    start = end;
  }
  return out;
}

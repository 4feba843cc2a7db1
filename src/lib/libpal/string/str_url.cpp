// URL parsing into parts, rebuilding, and questions about names.
#include "libpal/string/str_url.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr std::string_view kBlank = " \t\n\v\f\r";
// What ends a host name ('#' does not).
constexpr std::string_view kHostEnd = std::string_view(" \t\n\v\f\r\\&/:?", 12);
constexpr size_t kMaxPortDigits = 12;

struct url_parts {
  std::string_view protocol, user, passwd, host, path, query, hash;
  uint16_t port = 0;
  std::string user_buf, passwd_buf;  // the percent-decoded credentials
};

std::string_view take_until(std::string_view& s, std::string_view stops) {
  const size_t end = std::min(s.find_first_of(stops), s.size());
  std::string_view head = s.substr(0, end);
  s.remove_prefix(end);
  return head;
}

void skip_set(std::string_view& s, std::string_view set) {
  s.remove_prefix(std::min(s.find_first_not_of(set), s.size()));
}

// User information comes only from the authority: an '@' in the path,
// query or fragment belongs to them and must not choose the host. It ends
// at the authority's last '@', so that a password may hold '@' and ':'.
bool percent_decode(std::string_view in, std::string& out);

// Where the user information of the text after "://" ends (its authority's
// last '@'), or npos when it has none.
size_t user_info_end(std::string_view rest) {
  return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size())).rfind('@');
}

int parse_credentials(std::string_view& rest, url_parts& p) {
  const size_t at = user_info_end(rest);
  if (at == std::string_view::npos) return 0;
  const std::string_view cred = rest.substr(0, at);
  const size_t colon = cred.find(':');
  rest.remove_prefix(at + 1);
  if (!percent_decode(cred.substr(0, colon), p.user_buf)) return -1;
  p.user = p.user_buf;
  if (colon == std::string_view::npos) return 0;
  if (!percent_decode(cred.substr(colon + 1), p.passwd_buf)) return -1;
  p.passwd = p.passwd_buf;
  return 0;
}

// Credentials may hold any byte but NUL ("%00" would cut them short):
// ':', '@', '/' and the like travel percent-encoded. A '%' that does not
// start two hexadecimal digits stands for itself.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
        isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      const unsigned v = str_hex_val(in[i + 1]) * 16 + str_hex_val(in[i + 2]);
      if (v == 0) return false;
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

// The credential as a URL carries it (the inverse of percent_decode).
void percent_encode_cred(std::string& out, const char* cred) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(cred); *c; ++c) {
    if (*c <= ' ' || *c >= 127 || strchr("%:@/?#[]\\&'\"", *c)) {
      out += '%';
      out += kHex[*c >> 4];
      out += kHex[*c & 15];
    } else {
      out += static_cast<char>(*c);
    }
  }
}

// The port of a URL is digits only: anything else after the ':' is no
// port but the rest of a password that held a '/', '?' or '#' (the
// authority ended there), which must not become a host and a path. A
// session name ("///") keeps whatever follows.
const char* parse_port(std::string_view& rest, url_parts& p) {
  if (rest.empty() || rest.front() != ':') return nullptr;
  rest.remove_prefix(1);
  uint64_t value = 0;
  size_t n = 0;
  while (n < rest.size() && n < kMaxPortDigits && isdigit(static_cast<unsigned char>(rest[n])))
    value = value * 10 + static_cast<uint64_t>(rest[n++] - '0');
  if (value > 65535) return "url port is out of range";
  const bool ends = n == rest.size() || n == kMaxPortDigits || strchr("/?#", rest[n]) ||
                    kBlank.find(rest[n]) != std::string_view::npos;
  if (!ends && p.protocol != "name") return "url port is not a number";
  p.port = static_cast<uint16_t>(value);
  rest.remove_prefix(n);
  return nullptr;
}

// Length of the scheme when the text starts with one followed by "://",
// else 0. A "://" further on (in a path or a query value) makes no scheme:
// it would turn a file name with a query into a URL of some other kind.
size_t scheme_len(std::string_view s) {
  if (s.empty() || !isalpha(static_cast<unsigned char>(s[0]))) return 0;
  size_t n = 1;
  while (n < s.size() && (isalnum(static_cast<unsigned char>(s[n])) || s[n] == '+' || s[n] == '-' || s[n] == '.'))
    n++;
  return s.substr(n, 3) == "://" ? n : 0;
}

// What brackets may hold: an IPv6 address (hexadecimal groups, an IPv4
// tail) and a zone after '%'. Anything else in them (a '?', '&' or '=')
// would be a host that a query lookup reads as query items, so that
// a secret there would show wherever the host is shown.
bool is_ipv6_literal(std::string_view h) {
  const size_t zone = std::min(h.find('%'), h.size());
  const std::string_view addr = h.substr(0, zone);
  if (addr.find(':') == std::string_view::npos) return false;
  for (const char c : addr)
    if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  for (const char c : h.substr(zone))
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr("%._~-", c)) return false;
  return zone == h.size() || zone + 1 < h.size();
}

// Why the text does not parse (never quoting it: it may hold a secret), or
// null with the parts.
const char* parse_url_text(std::string_view s, url_parts& p) {
  if (s.substr(0, 3) == "///") {
    p.protocol = "name";
    s.remove_prefix(3);
  } else if (const size_t sep = scheme_len(s)) {
    p.protocol = s.substr(0, sep);
    s.remove_prefix(sep + 3);
  } else {
    p.protocol = "file";
    const size_t q = s.find('?');
    p.path = s.substr(0, q);
    if (q != std::string_view::npos) p.query = s.substr(q + 1);
    return nullptr;
  }
  if (parse_credentials(s, p) < 0) return "url user or password holds %00";
  if (!s.empty() && s.front() == '[') {
    s.remove_prefix(1);
    p.host = take_until(s, "]");
    // Without its ']' the host would run over the path and the query,
    // secrets included, into every rendering of the name.
    if (s.empty()) return "url host has no closing ']'";
    s.remove_prefix(1);
    if (!is_ipv6_literal(p.host)) return "url host in brackets is not an IPv6 address";
  } else {
    p.host = take_until(s, kHostEnd);
  }
  if (const char* why = parse_port(s, p)) return why;
  skip_set(s, kBlank);
  p.path = take_until(s, "?#");
  if (p.path.empty()) p.path = "/";
  take_until(s, "?");  // a fragment right after the path is dropped
  if (s.empty()) return nullptr;
  skip_set(s, " \t\n\v\f\r?");
  p.query = take_until(s, "#");
  if (!s.empty()) p.hash = s.substr(1);
  return nullptr;
}

// Lays the parts back to back into the record's buffer; -1 when they do
// not fit (the text is refused rather than cut).
int store_parts(str_url* url, const url_parts& p) {
  char* pos = url->data;
  char* const end = url->data + url->size;
  auto put = [&](std::string_view part) -> char* {
    if (static_cast<size_t>(end - pos) < part.size() + 1) return nullptr;
    char* start = pos;
    if (!part.empty()) memcpy(pos, part.data(), part.size());
    pos += part.size();
    *pos++ = 0;
    return start;
  };
  url->protocol = put(p.protocol);
  url->user = put(p.user);
  url->passwd = put(p.passwd);
  url->host = put(p.host);
  url->path = put(p.path);
  url->query = put(p.query);
  url->hash = put(p.hash);
  url->port = p.port;
  if (!url->protocol || !url->user || !url->passwd || !url->host || !url->path || !url->query || !url->hash)
    return -1;
  return 0;
}

// Why the text does not parse into the record, or null with the record
// filled. The reasons never quote the text: it may hold a secret.
const char* parse_into(str_url* url, const char* text) {
  if (!text) return "url is null";
  const size_t len = strnlen(text, URL_BUF_SIZE);
  if (len >= URL_BUF_SIZE) return "url text is too long";
  std::string work(text, len);
  url_text_normalize(work.data());
  url_parts p;
  if (const char* why = parse_url_text(work.c_str(), p)) return why;
  return store_parts(url, p) == 0 ? nullptr : "url parts are too long";
}

// "[host]" for an IPv6 literal, so that the text parses back the same.
void append_host(std::string& out, const char* host) {
  if (strchr(host, ':')) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
}

}  // namespace

const char* url_query_mode_str(int mode) {
  switch (mode) {
    case URL_SET_ALWAYS:
      return "set_always";
    case URL_SET_NOT_EXIST:
      return "set_not_exist";
    case URL_SET_EXIST:
      return "set_exist";
    case URL_DEL_EXIST:
      return "del_exist";
    default:
      return "unknown";
  }
}

char* url_text_normalize(char* text) {
  if (!text) return text;
  str_unquote(text);
  for (char* p = text; *p; ++p)
    if (*p == '\\') *p = '/';
  return text;
}

int url_password_span(const char* normalized, size_t* at, size_t* len) {
  CHK_ASSERT(normalized && at && len, -1);
  const std::string_view s(normalized);
  const size_t start = s.substr(0, 3) == "///" ? 3 : scheme_len(s) ? scheme_len(s) + 3 : 0;
  if (start == 0) return -1;
  const std::string_view rest = s.substr(start);
  const size_t end = user_info_end(rest);
  const size_t colon = end == std::string_view::npos ? end : rest.substr(0, end).find(':');
  if (colon == std::string_view::npos) return -1;
  *at = start + colon + 1;
  *len = end - colon - 1;
  return 0;
}

int url_parser_imp(str_url* url, const char* text) {
  CHK_ASSERT(url && url->data && url->size > 0, -1);
  // A name is parsed many times in a run (probes, renderings, lookups): the
  // reason is told once, by whoever refuses it (url_parse_error).
  if (const char* why = parse_into(url, text)) {
    LOG_DBG("%s\n", why);
    return -1;
  }
  return 0;
}

const char* url_parse_error(const char* text) {
  str_url url{};
  std::vector<char> buf(URL_PARTS_SIZE);
  url.data = buf.data();
  url.size = static_cast<uint32_t>(buf.size());
  return parse_into(&url, text);
}

int url_parser(str_url* url, char* buf, size_t size, const char* text) {
  CHK_ASSERT(url && buf && size > 0 && size <= UINT32_MAX, -1);
  memset(url, 0, sizeof *url);
  memset(buf, 0, size);
  url->data = buf;
  url->size = static_cast<uint32_t>(size);
  return url_parser_imp(url, text);
}

parsed_url::parsed_url(const char* text)
    : buf(new (std::nothrow) char[URL_PARTS_SIZE]),
      rc(buf ? url_parser(&url, buf.get(), URL_PARTS_SIZE, text) : -1) {}

int url_get_protocol(const char* text, char* out) {
  out[0] = 0;
  const parsed_url p(text);
  if (p.rc < 0) return -1;
  return str_safecopy(out, URL_PART_SIZE, p.url.protocol) == 0 ? 0 : -1;
}

char* url_get_protocol_hint(const char* text, char* out) {
  const parsed_url p(text);
  str_sprintf_s2(out, URL_PART_SIZE, "%s://...", p.rc < 0 ? "file" : p.url.protocol);
  return out;
}

int url_get_host(const char* text, char* out) {
  out[0] = 0;
  const parsed_url p(text);
  if (p.rc < 0 || !*p.url.host) return -1;
  return str_safecopy(out, URL_PART_SIZE, p.url.host) == 0 ? 0 : -1;
}

int url_get_path(const char* text, char* out, size_t size) {
  if (size) out[0] = 0;
  const parsed_url p(text);
  if (p.rc < 0 || !*p.url.path) return -1;
  return str_safecopy(out, size, p.url.path);
}

char* url_get_path_name(const char* text, char* out, size_t size) {
  if (url_get_path(text, out, size) != 0) {
    out[0] = 0;
    return out;
  }
  return path_get_name(out);
}

int url_get_type(const char* text) {
  const parsed_url p(text);
  if (p.rc < 0) return URL_TYPE_OTHER;
  static const struct {
    const char* protocol;
    int type;
  } kTypes[] = {{"file", URL_TYPE_FILE}, {"http", URL_TYPE_HTTP}, {"https", URL_TYPE_HTTP},
                {"zqp", URL_TYPE_ZQP},   {"zqps", URL_TYPE_ZQP},  {"ftp", URL_TYPE_FTP},
                {"ftps", URL_TYPE_FTP},  {"dev", URL_TYPE_DEV},   {"net", URL_TYPE_NET},
                {"name", URL_TYPE_NAME}};
  for (const auto& t : kTypes)
    if (!strcasecmp(p.url.protocol, t.protocol)) return t.type;
  return URL_TYPE_OTHER;
}

int url_get_port(const str_url* url) {
  if (url->port) return url->port;
  if (!strcasecmp(url->protocol, "http")) return 80;
  if (!strcasecmp(url->protocol, "https")) return 443;
  return 0;
}

int url_is_tcp(const str_url* url) {
  return str_sep_list_find(url->protocol, "tcp|tcps|http|https|zqp|zqps", '|') == 0;
}

int url_is_ssl(const str_url* url) { return str_sep_list_find(url->protocol, "tcps|https|zqps", '|') == 0; }

char* url_fmt(const str_url* url, char* out) {
  std::string s = url->protocol;
  s += "://";
  if (!strcmp(url->protocol, "file")) {
    s += url->path;
  } else {
    if (*url->user) {
      percent_encode_cred(s, url->user);
      if (*url->passwd) {
        s += ':';
        percent_encode_cred(s, url->passwd);
      }
      s += '@';
    }
    append_host(s, url->host);
    if (url->port) s.append(":").append(std::to_string(url->port));
    s += url->path;
    if (*url->query) s.append("?").append(url->query);
    if (*url->hash) s.append("#").append(url->hash);
  }
  // The text holds the password: an overflow report must not show it.
  str_safecopy_secret(out, URL_BUF_SIZE, s.c_str());
  return out;
}

int url_host_fits(const char* host) {
  if (!host) return 0;
  std::string text = "x://";
  append_host(text, host);
  text += ":1/";
  const parsed_url p(text.c_str());
  return p.rc == 0 && !*p.url.user && !strcmp(p.url.host, host) && p.url.port == 1 && !strcmp(p.url.path, "/");
}

void url_print(const str_url* url) {
  const struct {
    const char* format;
    const char* value;
  } kParts[] = {{"protocol=%s\n", url->protocol}, {"user=%s\n", url->user}, {"host=%s\n", url->host}};
  for (const auto& part : kParts)
    if (*part.value) printf(part.format, part.value);
  if (url->port) printf("port=%d\n", url->port);
  if (*url->path) printf("path=%s\n", url->path);
  if (*url->query) printf("query=%s\n", url->query);
  if (*url->hash) printf("hash=%s\n", url->hash);
}

namespace {
// A normalised copy of a name, cut to the URL buffer.
// Sized to the name: names are looked at deep in nested device opens.
struct normalized_name {
  std::string buf;
  const char* text;
  explicit normalized_name(const char* name) : buf(name ? name : "") {
    if (buf.size() >= URL_BUF_SIZE) buf.resize(URL_BUF_SIZE - 1);
    text = url_text_normalize(buf.data());
  }
  normalized_name(const normalized_name&) = delete;
  normalized_name& operator=(const normalized_name&) = delete;
};
}  // namespace

int url_is_plain_path(const char* name) { return scheme_len(normalized_name(name).text) == 0; }

int url_is_absolute(const char* name) {
  const normalized_name n(name);
  return scheme_len(n.text) != 0 || n.text[0] == '/' || (n.text[0] && n.text[1] == ':');
}

int path_is_volume_index(const char* path) {
  return path && isdigit(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

int url_split_name_path(const char* text, char* name, char* rest, int keep_sep) {
  const normalized_name n(text);
  name[0] = rest[0] = 0;
  if (!str_begins_with(n.text, "///")) {
    str_safecopy_trunc(rest, URL_BUF_SIZE, n.text);
    return 0;
  }
  const char* after = n.text + 3;
  const char* slash = strchr(after, '/');
  str_safencopy(name, URL_BUF_SIZE, after, slash ? slash - after : static_cast<long>(strlen(after)));
  const char* tail = !slash ? "" : keep_sep ? slash : slash + 1;
  str_safecopy_trunc(rest, URL_BUF_SIZE, *tail || keep_sep ? tail : "/");
  return 0;
}

char* url_mem_fmt(char* out, const void* addr, size_t size) {
  str_sprintf_s(out, URL_BUF_SIZE, "mem://%p_%zu", addr, size);
  return out;
}

int url_mem_scan(const char* text, void** addr, size_t* size) {
  return text && sscanf(text, "mem://%p_%zu", addr, size) == 2 ? 0 : -1;
}

char* url_quote_dq(char* text) {
  const std::string copy(text);
  return str_quote_arg_dq(copy.c_str(), text, URL_BUF_SIZE);
}

char* url_quote_sq(char* text) {
  const std::string copy(text);
  return str_quote_arg_sq(copy.c_str(), text, URL_BUF_SIZE);
}

// Texts the URL driver reads from a server or hands to one: the
// Content-Range header of a byte-range answer, the URL query with the
// system's own keys taken out, and libcurl's verbose lines with credentials
// masked. Pure functions, so that they can be fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// "Content-Range: bytes FIRST-LAST/TOTAL" (TOTAL -1 for "*").
struct curl_range {
  int64_t first;
  int64_t last;
  int64_t total;
};

// One header line as libcurl hands it (not terminated, CR LF included).
// 1 and *out filled for a well-formed Content-Range line, 0 for a line of
// another header, -1 for a Content-Range line that does not parse (an
// unsatisfied "*/TOTAL" answer counts as not parsing).
int curl_parse_content_range(const char* line, size_t len, curl_range* out);

// 1 when the line begins a new answer (an HTTP status line).
int curl_is_status_line(const char* line, size_t len);

// 1 and *value (trimmed) when the header line is the header `name` (ASCII
// case ignored), else 0.
int curl_header_value(const char* line, size_t len, const char* name, std::string* value);

// 1 when the query key is one the system reads itself (block layer and
// this driver): such keys never reach a server.
int curl_is_sys_key(const char* key);

// The URL with every query item of a system key removed; the '?' goes too
// when no item is left. The other items (empty ones too) keep their order
// and their bytes.
std::string curl_strip_sys_keys(const char* url);

// The URL without its user information (up to the authority's last '@'):
// the credentials go to libcurl apart, as the system's parser read them,
// since libcurl would split a password holding '@' or ':' elsewhere.
std::string curl_strip_userinfo(const std::string& url);

// A verbose block of libcurl (header or text lines) as it may be logged:
// values of Authorization, Proxy-Authorization, Cookie and Set-Cookie and
// the argument of an FTP PASS command become "***", and every word that
// holds a query (the request line's target, a URL in libcurl's text) is
// shown as url_name_hide shows it. Each line is cut at a NUL, so the
// result holds none.
std::string curl_mask_debug(const char* data, size_t len);

// Text from a server as it may reach a terminal: line feeds stay (a CR
// before one goes), tabs and printable ASCII stay, so does valid UTF-8 but
// for the C1 controls (U+0080..U+009F); every other byte is shown as
// "\xHH". Nothing in the result can move the cursor, retitle the terminal
// or start a control sequence.
std::string curl_visible(const char* data, size_t len);

// The cookie text "name=value; name2=value2" as lines of libcurl's cookie
// list (Netscape format): one host-only entry per item, for path "/" and
// this host alone, so that a redirect to another host never carries it;
// secure keeps it to encrypted transfers. 0, or -1 when the text is not a
// list of name=value items of printable characters (or the host is not a
// plain name).
int curl_cookie_lines(const char* cookie, const char* host, int secure, std::vector<std::string>* lines);

// Texts the URL driver reads from a server or hands to one: the
// Content-Range header of a byte-range answer, the URL query with the
// system's own keys taken out, and libcurl's verbose lines with credentials
// masked. Pure functions, so that they can be fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// 1 when the query key is one the system reads itself (block layer and
// this driver): such keys never reach a server.
int curl_is_sys_key(const char* key);

// The URL with every query item of a system key removed; the '?' goes too
// when nothing is left. Items keep their order and their bytes.
std::string curl_strip_sys_keys(const char* url);

// A verbose block of libcurl (header or text lines) as it may be logged:
// values of Authorization, Proxy-Authorization, Cookie and Set-Cookie and
// the argument of an FTP PASS command become "***". Each line is cut at a
// NUL, so the result holds none.
std::string curl_mask_debug(const char* data, size_t len);

// What an HTTP answer to a byte-range read says of itself, and whether it
// holds the bytes asked for of the very file the device opened. A file that
// changes on the server between two reads must never give a copy made of
// two versions, so every answer is held against the file's size and
// validator found at open. Pure, so that it can be fuzzed and tested
// without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libblock/bd_curl_text.h"

// The file as the open found it.
struct curl_file_id {
  int64_t size;
  std::string etag;      // the ETag value as the server wrote it (quotes, W/), or ""
  std::string modified;  // the Last-Modified text, or ""
};

// Facts of one answer, gathered header line by header line.
struct curl_answer {
  int ranges;        // Content-Range headers seen
  bool range_bad;    // one of them did not parse
  curl_range range;  // the last one that parsed
  bool has_etag;
  bool has_modified;
  std::string etag;
  std::string modified;
};

// One header line as libcurl hands it (not terminated, CR LF included). A
// status line starts a new answer: redirects and interim answers come first.
void curl_answer_line(curl_answer* a, const char* line, size_t len);

// The file's identity from the answer to the open's size probe.
curl_file_id curl_file_id_of(const curl_answer& a, int64_t size);

// The validator to send as If-Range: the entity tag when it is a strong one,
// else the date; "" when the file has neither.
std::string curl_if_range(const curl_file_id& id);

// 1 when a later identity names the version of the file that the first
// named: same size, and the first one's validator (its ETag, else its
// Last-Modified), when it had one, carried by the later one too.
int curl_same_file(const curl_file_id& first, const curl_file_id& later);

// Verdicts of curl_answer_check, as verrno values.
// 0: the answer holds the bytes first..last of the file opened.
// VERR_DISK_CHANGED: the file changed since it was opened (also: a 206 or
// 200 without the validator the open saw, its ETag, else its Last-Modified).
// VERR_NOT_SUPPORTED: the server ignored the byte range.
// VERR_NET_PROTOCOL_ERROR: the answer is malformed.
// code is the HTTP status, length the body's length or -1 when unknown,
// if_range whether the request carried the file's validator. *why gets the
// message of a verdict other than 0.
int curl_answer_check(const curl_answer& a, long code, int64_t length, const curl_file_id& id, int64_t first,
                      int64_t last, bool if_range, std::string* why);

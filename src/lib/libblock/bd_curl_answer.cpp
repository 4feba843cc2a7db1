// Answers to byte-range reads held against the file opened; see
// bd_curl_answer.h.
#include "libblock/bd_curl_answer.h"

#include "libpal/comm/verr.h"

namespace {

bool is_weak(const std::string& etag) { return etag.compare(0, 2, "W/") == 0; }

// The validator the answer carries differs from the one of the file: the
// entity tag where the file has one, else the date.
bool other_validator(const curl_answer& a, const curl_file_id& id) {
  if (!id.etag.empty()) return a.has_etag && a.etag != id.etag;
  return !id.modified.empty() && a.has_modified && a.modified != id.modified;
}

// The answer carries the very validator of the file.
bool same_validator(const curl_answer& a, const curl_file_id& id) {
  if (!id.etag.empty()) return a.has_etag && a.etag == id.etag;
  return !id.modified.empty() && a.has_modified && a.modified == id.modified;
}

// The file was opened with a validator, and the answer does not carry it:
// a server that ignores If-Range and serves another version without one
// would otherwise go unnoticed.
bool lacks_validator(const curl_answer& a, const curl_file_id& id) {
  return (!id.etag.empty() || !id.modified.empty()) && !same_validator(a, id);
}

const char* validator_name(const curl_file_id& id) { return id.etag.empty() ? "Last-Modified" : "ETag"; }

std::string num(int64_t v) { return std::to_string(v); }

int verdict(std::string* why, int code, const std::string& text) {
  if (why) *why = text;
  return code;
}

const char kChanged[] = "the file changed on the server since it was opened";

}  // namespace

void curl_answer_line(curl_answer* a, const char* line, size_t len) {
  if (!a || !line) return;
  if (curl_is_status_line(line, len)) {
    *a = curl_answer{};
    return;
  }
  curl_range r{};
  const int rc = curl_parse_content_range(line, len, &r);
  if (rc != 0) {
    a->ranges++;
    if (rc == 1)
      a->range = r;
    else
      a->range_bad = true;
    return;
  }
  if (curl_header_value(line, len, "ETag", &a->etag))
    a->has_etag = true;
  else if (curl_header_value(line, len, "Last-Modified", &a->modified))
    a->has_modified = true;
}

curl_file_id curl_file_id_of(const curl_answer& a, int64_t size) {
  curl_file_id id{size, a.has_etag ? a.etag : "", a.has_modified ? a.modified : ""};
  return id;
}

std::string curl_if_range(const curl_file_id& id) {
  if (!id.etag.empty() && !is_weak(id.etag)) return id.etag;
  return id.modified;
}

int curl_same_file(const curl_file_id& first, const curl_file_id& later) {
  if (first.size != later.size) return 0;
  // The validator the first open saw must come back; a later answer that
  // drops it proves nothing.
  if (!first.etag.empty()) return later.etag == first.etag ? 1 : 0;
  if (!first.modified.empty()) return later.modified == first.modified ? 1 : 0;
  return 1;
}

int curl_answer_check(const curl_answer& a, long code, int64_t length, const curl_file_id& id, int64_t first,
                      int64_t last, bool if_range, std::string* why) {
  if (other_validator(a, id))
    return verdict(why, VERR_DISK_CHANGED, std::string(kChanged) + " (" + validator_name(id) + " differs)");
  auto missing = [&] {
    return verdict(why, VERR_DISK_CHANGED,
                   std::string(kChanged) + " (the reply carries no " + validator_name(id) + ")");
  };
  if (code == 206) {
    if (a.ranges == 0)
      return verdict(why, VERR_NET_PROTOCOL_ERROR, "malformed reply: 206 without a Content-Range header");
    if (a.ranges > 1)
      return verdict(why, VERR_NET_PROTOCOL_ERROR,
                     "malformed reply: " + std::to_string(a.ranges) + " Content-Range headers");
    if (a.range_bad)
      return verdict(why, VERR_NET_PROTOCOL_ERROR, "malformed reply: Content-Range does not parse");
    if (a.range.total >= 0 && a.range.total != id.size)
      return verdict(why, VERR_DISK_CHANGED,
                     std::string(kChanged) + " (size " + num(a.range.total) + ", was " + num(id.size) + ")");
    if (a.range.first != first || a.range.last != last)
      return verdict(why, VERR_NET_PROTOCOL_ERROR,
                     "malformed reply: Content-Range " + num(a.range.first) + "-" + num(a.range.last) +
                         " does not match the range asked for " + num(first) + "-" + num(last));
    if (lacks_validator(a, id)) return missing();
    return 0;
  }
  if (code == 200) {
    // A whole file that proves to be the one opened serves a read from its
    // start. After If-Range, a whole file without that proof is the
    // server's answer that the file changed.
    const bool proven = same_validator(a, id) && (length < 0 || length == id.size);
    if (if_range && !proven)
      return verdict(why, VERR_DISK_CHANGED, std::string(kChanged) + " (HTTP 200 after If-Range)");
    if (lacks_validator(a, id)) return missing();
    if (length >= 0 && length != id.size)
      return verdict(why, VERR_DISK_CHANGED,
                     std::string(kChanged) + " (size " + num(length) + ", was " + num(id.size) + ")");
    if (first == 0) return 0;
  }
  return verdict(why, VERR_NOT_SUPPORTED,
                 "the server ignored the byte range (HTTP " + std::to_string(code) + ")");
}

// What the URL driver reads from a server (header lines, Content-Range,
// validators) and how it cuts the system's own query keys out of a URL
// before a request. Properties: a parsed range is ordered and inside its
// total; an answer accepted for a read holds exactly the range asked for, of
// the file's size, with no other validator; no system key is left that a
// query lookup would find; masked verbose text shows no value of a
// credential header and no byte of a secret query value; text shown from
// a server holds no control byte.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_marker.h"
#include "fuzz/fuzz_util.h"
#include "libblock/bd_curl_answer.h"
#include "libblock/bd_curl_text.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_utf.h"

namespace {

const char* const kSysKeys[] = {"sector_off", "sector_size", "flags", "vol_idx", "alg", "key", "wcache",
                                "connect_timeout", "read_timeout", "write_timeout", "proxy_url", "proxy",
                                "username", "password", "cookie", "ftpport", "debug"};

std::string trimmed(std::string_view s) {
  while (!s.empty() && strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return std::string(s);
}

void check_range(const std::string& in) {
  curl_range r{};
  const int rc = curl_parse_content_range(in.data(), in.size(), &r);
  FUZZ_CHECK(rc >= -1 && rc <= 1, "rc %d", rc);
  if (rc == 1)
    FUZZ_CHECK(r.first >= 0 && r.last >= r.first && (r.total == -1 || r.last < r.total), "range %lld-%lld/%lld",
               static_cast<long long>(r.first), static_cast<long long>(r.last), static_cast<long long>(r.total));
}

std::vector<std::string> items_of(const std::string& query) {
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    const size_t end = query.find('&', start);
    items.push_back(query.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return items;
    start = end + 1;
  }
}

void check_strip(const std::string& in) {
  if (in.size() >= URL_BUF_SIZE || in.find('?') == std::string::npos) return;
  const std::string out = curl_strip_sys_keys(in.c_str());
  FUZZ_CHECK(out.size() <= in.size(), "stripped text grew");
  // Without a '?' nothing of the query is left to send.
  if (out.find('?') == std::string::npos) return;
  FUZZ_CHECK(out.compare(0, in.find('?'), in, 0, in.find('?')) == 0, "text before the query changed");
  for (const char* k : kSysKeys) FUZZ_CHECK(!url_query_exist(out.c_str(), k), "key %s left in [%s]", k, out.c_str());
  // What is left are items of the input, whole and in their order (empty
  // ones too), and nothing more goes on a second pass.
  const std::vector<std::string> kept = items_of(out.substr(out.find('?') + 1));
  const std::vector<std::string> typed = items_of(in.substr(in.find('?') + 1));
  size_t at = 0;
  for (const std::string& item : kept) {
    while (at < typed.size() && typed[at] != item) ++at;
    FUZZ_CHECK(at < typed.size(), "item [%s] of [%s] is not one of [%s]", item.c_str(), out.c_str(), in.c_str());
    ++at;
  }
  FUZZ_CHECK(curl_strip_sys_keys(out.c_str()) == out, "stripping [%s] again changed it", out.c_str());
}

void check_mask(const std::string& in) {
  const std::string out = curl_mask_debug(in.data(), in.size());
  FUZZ_CHECK(out.find('\0') == std::string::npos, "NUL in masked text");
  static const char* const kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string_view line(out.data() + start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = trimmed(line.substr(0, colon));
      for (const char* s : kSecret)
        if (strcasecmp(name.c_str(), s) == 0)
          FUZZ_CHECK(trimmed(line.substr(colon + 1)) == "***", "header %s shown in [%.*s]", s,
                     static_cast<int>(line.size()), line.data());
    }
    start = end;
  }
}

// The secrets of every word that holds a query (a request target, a URL in
// libcurl's text), words split as the masking splits them: the values of
// secret query keys and a URL's password.
std::string query_secrets(const std::string& in) {
  static constexpr std::string_view kStops(" \t\r\n'\"<>\0", 9);
  std::string all;
  char value[URL_BUF_SIZE];
  for (size_t start = 0; start < in.size();) {
    const size_t end = std::min(in.find_first_of(kStops, start), in.size());
    const std::string word = in.substr(start, end - start);
    start = end + 1;
    if (word.find('?') == std::string::npos) continue;
    const parsed_url p(word.c_str());
    if (p.rc == 0) all.append(p.url.passwd).append("\n");
    for (const char* key : kFuzzSecretKeys)
      if (url_get_query(word.c_str(), key, "", value, sizeof value) == 0) all.append(value).append("\n");
  }
  return all;
}

// No byte of such a secret shows in the masked text.
void check_query_mask(const std::string& in) {
  const std::string planted = fuzz_plant_marker(in, query_secrets);
  const auto masked = [](const std::string& t) { return curl_mask_debug(t.data(), t.size()); };
  const size_t shown = fuzz_marker_excess(planted, masked);
  FUZZ_CHECK(shown == 0, "%zu secret bytes shown in [%s] of [%s]", shown, masked(planted).c_str(), planted.c_str());
}

// The input's lines as the headers of one answer, against a file of 400
// bytes with validator "v1"; the first byte picks the status and the range.
void check_answer(const std::string& in) {
  curl_answer a{};
  for (size_t start = 0; start < in.size();) {
    const size_t end = std::min(in.find('\n', start), in.size() - 1) + 1;
    curl_answer_line(&a, in.data() + start, end - start);
    start = end;
  }
  const curl_file_id id{400, "\"v1\"", ""};
  const unsigned pick = in.empty() ? 0 : static_cast<unsigned char>(in[0]);
  const long code = pick & 1 ? 206 : 200;
  const int64_t first = (pick >> 1) & 1 ? 100 : 0;
  std::string why;
  const int v = curl_answer_check(a, code, pick & 4 ? -1 : 400, id, first, first + 99, (pick & 8) != 0, &why);
  FUZZ_CHECK(v == 0 || v == VERR_DISK_CHANGED || v == VERR_NOT_SUPPORTED || v == VERR_NET_PROTOCOL_ERROR,
             "verdict %d", v);
  FUZZ_CHECK(v == 0 || !why.empty(), "verdict %d without a message", v);
  if (v != 0) return;
  FUZZ_CHECK(a.has_etag && a.etag == id.etag, "an answer without the file's tag accepted");
  if (code == 206)
    FUZZ_CHECK(a.ranges == 1 && !a.range_bad && a.range.first == first && a.range.last == first + 99 &&
                   (a.range.total == -1 || a.range.total == 400),
               "206 accepted with %d ranges %lld-%lld/%lld", a.ranges, static_cast<long long>(a.range.first),
               static_cast<long long>(a.range.last), static_cast<long long>(a.range.total));
  else
    FUZZ_CHECK(first == 0, "200 accepted at %lld", static_cast<long long>(first));
}

void check_visible(const std::string& in) {
  const std::string out = curl_visible(in.data(), in.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20 || c == '\n' || c == '\t', "control byte 0x%02x shown", c);
    FUZZ_CHECK(c != 0x7f, "DEL shown");
    uint32_t cp = 0;
    FUZZ_CHECK(utf8_get_char(out.data() + i, out.size() - i, &cp) != 2 || cp > 0x9f, "C1 control shown");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz_init(), true);
  (void)quiet;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  check_range(raw);
  check_mask(raw);
  check_query_mask(raw);
  check_answer(raw);
  check_visible(raw);
  check_strip(std::string(raw.c_str()));
  return 0;
}

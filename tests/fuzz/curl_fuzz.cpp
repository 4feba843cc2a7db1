// What the URL driver reads from a server (header lines, Content-Range) and
// how it cuts the system's own query keys out of a URL before a request.
// Properties: a parsed range is ordered and inside its total; no system key
// is left that a query lookup would find; masked verbose text shows no
// value of a credential header and no byte of a secret query value.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_marker.h"
#include "fuzz/fuzz_util.h"
#include "libblock/bd_curl_text.h"
#include "libpal/string/str_url.h"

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

void check_strip(const std::string& in) {
  if (in.size() >= URL_BUF_SIZE || in.find('?') == std::string::npos) return;
  const std::string out = curl_strip_sys_keys(in.c_str());
  FUZZ_CHECK(out.size() <= in.size(), "stripped text grew");
  // Without a '?' nothing of the query is left to send.
  if (out.find('?') == std::string::npos) return;
  FUZZ_CHECK(out.compare(0, in.find('?'), in, 0, in.find('?')) == 0, "text before the query changed");
  for (const char* k : kSysKeys) FUZZ_CHECK(!url_query_exist(out.c_str(), k), "key %s left in [%s]", k, out.c_str());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz_quiet_logs(), true);
  (void)quiet;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  check_range(raw);
  check_mask(raw);
  check_query_mask(raw);
  check_strip(std::string(raw.c_str()));
  return 0;
}

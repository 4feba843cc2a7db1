// What the URL driver reads from a server (header lines, Content-Range) and
// how it cuts the system's own query keys out of a URL before a request.
// Properties: a parsed range is ordered and inside its total; no system key
// is left that a query lookup would find; masked verbose text shows no
// value of a credential header.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz_quiet_logs(), true);
  (void)quiet;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  check_range(raw);
  check_mask(raw);
  check_strip(std::string(raw.c_str()));
  return 0;
}

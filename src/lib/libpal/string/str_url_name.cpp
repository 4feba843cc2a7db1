// Device names in messages: one rendering for every layer, with the keys of
// names judged by the rule of the layer that reads them. The layers below
// that one (network, caches, the platform) cannot ask it; it tells them.
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

namespace {

constexpr size_t kShownKeyMax = 32;

std::atomic<url_key_test> g_rule{nullptr};

// A local name without a query has nothing to hide: shown as typed, since
// the parser would trim, unquote and turn '\\' into '/'. A session name
// ("///...") or URL may hold a password, and hosts, even without one.
bool shown_as_typed(const char* name) {
  // Too long a text parses as nothing at all.
  if (strchr(name, '?') || strlen(name) >= URL_BUF_SIZE) return false;
  const parsed_url p(name);
  const str_url& u = p.url;
  return p.rc == 0 && strcmp(u.protocol, "file") == 0 && !*u.user && !*u.passwd && !*u.host;
}

char* render(const char* name, char* out, url_key_test rule, char* (*as)(const char*, char*, url_key_test)) {
  OS_ASSERT(out != nullptr);
  if (!name || !shown_as_typed(name)) return as(name, out, rule);
  str_safecopy_trunc(out, URL_BUF_SIZE, name);
  return out;
}

}  // namespace

int url_query_key_showable(const char* key) {
  const size_t n = key ? strlen(key) : 0;
  if (n == 0 || n > kShownKeyMax) return 0;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (!isalnum(c) && c != '_' && c != '-' && c != '.') return 0;
  }
  return 1;
}

int url_key_hide_unknown(const char* key) {
  std::string work = key ? key : "";
  const char* k = str_trim(work.data());
  return !*k || url_query_key_showable(k) ? URL_KEY_HIDE_VALUE : URL_KEY_HIDE_ITEM;
}

void url_name_rule_set(url_key_test rule) { g_rule.store(rule, std::memory_order_release); }

url_key_test url_name_rule() {
  const url_key_test rule = g_rule.load(std::memory_order_acquire);
  return rule ? rule : url_key_hide_unknown;
}

char* url_name_hide(const char* name, char* out) {
  return render(name, out, url_name_rule(), url_safe_hide_keys);
}

char* url_name_hide_as(const char* name, char* out, url_key_test rule) {
  return render(name, out, rule, url_safe_hide_keys);
}

char* url_name_hide_fmt(const char* name, char* out) {
  return render(name, out, url_name_rule(), url_safe_hide_fmt_keys);
}

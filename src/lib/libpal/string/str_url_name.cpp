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
  return url_safe_hide_keys(name, out, url_name_rule());
}

char* url_name_hide_as(const char* name, char* out, url_key_test rule) {
  return url_safe_hide_keys(name, out, rule);
}

char* url_name_hide_fmt(const char* name, char* out) {
  return url_safe_hide_fmt_keys(name, out, url_name_rule());
}

// URL texts: the parser, the query lookups and both renderings for log
// lines. The property that matters: no secret (the password of the
// authority, or the value of a secret query key as the block layer reads it)
// shows in either rendering, in whole or in part.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/string/str_url.h"

namespace {

// Query keys whose values are secrets where the system reads them.
const char* const kSecretKeys[] = {"key", "password", "passwd", "pwd", "token", "secret", "cookie", "proxy_url"};

// The shortest secret checked, and the length of the pieces of a longer one
// that may not show either. Shorter texts turn up by chance.
constexpr size_t kMinSecret = 4;
constexpr size_t kPiece = 6;

// Texts the renderings write themselves.
const char* const kOwnWords[] = {"user:pwd@host:port", "url parser error"};

bool explained(std::string_view piece, std::string_view before, std::string_view after) {
  if (before.find(piece) != std::string_view::npos || after.find(piece) != std::string_view::npos) return true;
  for (const char* w : kOwnWords)
    if (std::string_view(w).find(piece) != std::string_view::npos) return true;
  return false;
}

// A piece of the secret that the rendering shows and that the input holds
// nowhere but in the secret itself; "" when there is none. Every place of the
// secret in the input is tried as the one it was read from.
std::string leaked_piece(std::string_view input, std::string_view secret, std::string_view shown) {
  const size_t w = std::min(secret.size(), kPiece);
  std::string found;
  size_t pos = input.find(secret);
  if (pos == std::string_view::npos) {
    // Read through an escape: the whole value must not show.
    return shown.find(secret) != std::string_view::npos && !explained(secret, input, {}) ? std::string(secret)
                                                                                          : std::string();
  }
  for (; pos != std::string_view::npos; pos = input.find(secret, pos + 1)) {
    const std::string_view before = input.substr(0, pos), after = input.substr(pos + secret.size());
    std::string here;
    for (size_t i = 0; i + w <= secret.size() && here.empty(); ++i) {
      const std::string_view piece = secret.substr(i, w);
      if (shown.find(piece) != std::string_view::npos && !explained(piece, before, after)) here = piece;
    }
    if (here.empty()) return {};
    found = here;
  }
  return found;
}

void check_secret(const char* what, const std::string& input, const std::string& secret, const char* fmt_out,
                  const char* key_out) {
  if (secret.size() < kMinSecret) return;
  for (const char* shown : {fmt_out, key_out}) {
    const std::string piece = leaked_piece(input, secret, shown);
    FUZZ_CHECK(piece.empty(), "%s [%s] shows as [%s] in [%s] of [%s]", what, secret.c_str(), piece.c_str(), shown,
               input.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  static std::vector<char> fmt_out(URL_BUF_SIZE), key_out(URL_BUF_SIZE), rebuilt(URL_BUF_SIZE);
  url_safe_hide_fmt(raw.c_str(), fmt_out.data());
  url_safe_hide_key(raw.c_str(), key_out.data());
  FUZZ_CHECK(strlen(fmt_out.data()) < URL_BUF_SIZE && strlen(key_out.data()) < URL_BUF_SIZE, "rendering too long");

  // The parts, and the text rebuilt from them.
  const parsed_url p(raw.c_str());
  if (p.rc == 0) url_fmt(&p.url, rebuilt.data());

  // Secrets are looked for in the text as the parser sees it: unquoted, with
  // '\' turned into '/'.
  std::string norm = raw.size() < URL_BUF_SIZE ? raw : std::string();
  norm.resize(URL_BUF_SIZE);
  url_text_normalize(norm.data());
  norm.resize(strlen(norm.c_str()));

  if (p.rc == 0) check_secret("password", norm, p.url.passwd, fmt_out.data(), key_out.data());
  char value[URL_BUF_SIZE];
  for (const char* key : kSecretKeys) {
    for (const std::string* text : {&raw, static_cast<const std::string*>(&norm)}) {
      // The block layer reads its keys only from a name with a query.
      if (!strchr(text->c_str(), '?')) continue;
      if (url_get_query(text->c_str(), key, "", value, sizeof value) != 0) continue;
      const std::string what = std::string("query key ") + key;
      check_secret(what.c_str(), norm, value, fmt_out.data(), key_out.data());
    }
  }

  // Query edits in place stay within the buffer and keep the text a string.
  std::vector<char> edit(URL_BUF_SIZE);
  strncpy(edit.data(), raw.c_str(), URL_BUF_SIZE - 1);
  url_set_query_str(edit.data(), "vol_idx", "1");
  url_set_query(edit.data(), "key", "", 1, URL_DEL_EXIST);
  FUZZ_CHECK(memchr(edit.data(), 0, URL_BUF_SIZE) != nullptr, "edited URL lost its terminator");
  return 0;
}

// URL passwords in free text: a message that quotes a value may quote a URL
// inside it, as typed or percent-encoded, or with its "//" folded by a path
// normalizer on the way.
#include <cctype>
#include <cstring>
#include <string_view>

#include "libpal/string/str_url.h"

namespace {

// The length of c (one character, or its "%XX" form) at s[i], else 0.
size_t spelled(std::string_view s, size_t i, char c) {
  if (i < s.size() && s[i] == c) return 1;
  static const char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  if (i + 2 < s.size() && s[i] == '%' && toupper(static_cast<unsigned char>(s[i + 1])) == kHex[b >> 4] &&
      toupper(static_cast<unsigned char>(s[i + 2])) == kHex[b & 15])
    return 3;
  return 0;
}

bool scheme_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// What ends an authority in a message: a path, query or fragment (spelled
// as the URL's own "://" is), or the text around the value (blanks,
// brackets, quotes).
bool ends_authority(std::string_view s, size_t i, bool encoded) {
  if (strchr("/?#[]<>\"' \t\r\n\v\f", s[i])) return true;
  return encoded && (spelled(s, i, '/') || spelled(s, i, '?') || spelled(s, i, '#'));
}

// Where the authority after i begins (past "scheme:" and its slashes), or
// npos when no URL begins at i; encoded: the ':' is "%3A".
size_t authority_start(std::string_view s, size_t i, bool* encoded) {
  if (!isalpha(static_cast<unsigned char>(s[i])) || (i > 0 && scheme_char(s[i - 1]))) return std::string_view::npos;
  size_t j = i;
  while (j < s.size() && scheme_char(s[j])) ++j;
  const size_t colon = spelled(s, j, ':');
  if (colon == 0) return std::string_view::npos;
  j += colon;
  *encoded = colon > 1;
  size_t slashes = 0;
  for (size_t n; (n = spelled(s, j, '/')) != 0; j += n) ++slashes;
  return slashes > 0 ? j : std::string_view::npos;
}

}  // namespace

char* url_text_hide_passwords(char* text) {
  if (!text) return text;
  size_t len = strlen(text);
  for (size_t i = 0; i < len; ++i) {
    const std::string_view s(text, len);
    bool encoded = false;
    const size_t start = authority_start(s, i, &encoded);
    if (start == std::string_view::npos) continue;
    size_t end = start;
    while (end < len && !ends_authority(s, end, encoded)) ++end;
    // The user information ends at the authority's last '@'.
    size_t at = std::string_view::npos;
    for (size_t k = start; k < end; ++k)
      if (spelled(s, k, '@')) at = k;
    if (at == std::string_view::npos) continue;
    size_t colon = start;
    while (colon < at && !spelled(s, colon, ':')) ++colon;
    if (colon == at) continue;
    memmove(text + colon, text + at, len - at + 1);
    memset(text + len - (at - colon) + 1, 0, at - colon);
    len -= at - colon;
    i = colon;
  }
  return text;
}

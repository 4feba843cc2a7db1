// URL passwords in free text: a message or a word may quote a URL anywhere
// inside a value, after any separator, as typed or percent-encoded (one
// layer or several), or with its "//" folded by a path normalizer. The
// text is read as typed and as each of its decodings, and the password is
// taken out of the bytes it was typed as, until no reading holds one.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/string/str_url.h"

namespace {

// One reading of the text: its bytes, and for each the span of typed bytes
// it comes from.
struct reading {
  std::string text;
  std::vector<size_t> first, last;

  void put(char c, size_t from, size_t to) {
    text += c;
    first.push_back(from);
    last.push_back(to);
  }
};

// A URL reader drops tabs and line breaks wherever they stand.
bool dropped(char c) { return c == '\t' || c == '\r' || c == '\n'; }

reading typed(const char* s, size_t len) {
  reading r;
  for (size_t i = 0; i < len; ++i)
    if (!dropped(s[i])) r.put(s[i], i, i);
  return r;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next reading: every "%XX" decoded, any other '%' kept. False when
// nothing was decoded.
bool decode(const reading& in, reading& out) {
  out = reading();
  bool changed = false;
  const std::string& s = in.text;
  for (size_t i = 0; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
    if (lo < 0) {
      out.put(s[i], in.first[i], in.last[i]);
      continue;
    }
    const char c = static_cast<char>(hi * 16 + lo);
    if (!dropped(c)) out.put(c, in.first[i], in.last[i + 2]);
    i += 2;
    changed = true;
  }
  return changed;
}

bool scheme_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }
bool slash(char c) { return c == '/' || c == '\\'; }

// A URL's password in a reading: the ':' that starts it and the '@' that
// ends the user information.
struct found {
  size_t colon, at;
};

// Every ':' that ends a scheme (letters first) and is followed by a slash
// starts an authority; its user information ends at the authority's last
// '@' and the password at its first ':'. take(colon, at) says whether that
// password is one to act on.
template <typename F>
bool find_password(const std::string& s, F take, found* where) {
  for (size_t p = 1; p + 1 < s.size(); ++p) {
    if (s[p] != ':' || !slash(s[p + 1])) continue;
    size_t b = p;
    bool letter = false;
    while (b > 0 && scheme_char(s[b - 1])) letter |= isalpha(static_cast<unsigned char>(s[--b])) != 0;
    if (!letter) continue;
    size_t start = p + 1;
    while (start < s.size() && slash(s[start])) ++start;
    const size_t end = std::min(s.find_first_of("/?#", start), s.size());
    const size_t in = std::string_view(s).substr(start, end - start).rfind('@');
    if (in == std::string_view::npos) continue;
    const size_t at = start + in;
    const size_t colon = s.find(':', start);
    if (colon < at && take(s, colon, at)) {
      *where = {colon, at};
      return true;
    }
  }
  return false;
}

// The first password that take accepts, in the typed text or in any of its
// decodings, as the span of typed bytes from its ':' (with_colon) or its
// first byte to its last.
template <typename F>
bool typed_span(const char* text, size_t len, bool with_colon, F take, size_t* from, size_t* to) {
  reading r = typed(text, len), next;
  for (;;) {
    found f{};
    if (find_password(r.text, take, &f)) {
      *from = r.first[with_colon ? f.colon : f.colon + 1];
      *to = r.last[f.at - 1];
      return true;
    }
    if (!decode(r, next)) return false;
    r.text.swap(next.text);
    r.first.swap(next.first);
    r.last.swap(next.last);
  }
}

}  // namespace

char* url_text_hide_passwords(char* text) {
  if (!text) return text;
  size_t len = strlen(text);
  auto any = [](const std::string&, size_t, size_t) { return true; };
  // Taking one out can join bytes into a new one: until none is left. Each
  // round takes at least the ':'.
  size_t from = 0, to = 0;
  while (typed_span(text, len, true, any, &from, &to)) {
    const size_t n = to - from + 1;
    memmove(text + from, text + to + 1, len - to);
    len -= n;
  }
  return text;
}

void url_text_scrub_passwords(char* text) {
  if (!text) return;
  const size_t len = strlen(text);
  // A password already turned to '*' is left: each round turns at least
  // one more byte.
  auto unscrubbed = [](const std::string& s, size_t colon, size_t at) {
    for (size_t i = colon + 1; i < at; ++i)
      if (s[i] != '*') return true;
    return false;
  };
  size_t from = 0, to = 0;
  while (typed_span(text, len, false, unscrubbed, &from, &to)) memset(text + from, '*', to - from + 1);
}

char* url_text_shown(const char* text, char* out, size_t size) {
  if (!out || size == 0) return out;
  // Hidden before the cut: a cut could end a URL before its '@'.
  std::string work = text ? text : "";
  url_text_hide_passwords(work.data());
  const size_t n = std::min(strlen(work.c_str()), size - 1);
  memcpy(out, work.data(), n);
  out[n] = 0;
  explicit_bzero(work.data(), work.size());
  return out;
}

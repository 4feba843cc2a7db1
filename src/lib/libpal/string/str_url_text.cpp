// URL passwords in free text and values: a message or a word may quote a
// URL anywhere inside a value, after any separator, as typed or
// percent-encoded (one layer or several), or with its "//" folded by a path
// normalizer. The text is read as typed and as each of its decodings, and
// the password every reading finds is taken out of the bytes it was typed
// as, until no reading holds one.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/string/str_hex.h"
#include "libpal/string/str_url.h"

namespace {

// One reading of the text: its bytes, and (when traced) for each the span
// of typed bytes it comes from.
struct reading {
  bool traced = false;
  std::string text;
  std::vector<size_t> first, last;

  void put(char c, size_t from, size_t to) {
    text += c;
    if (!traced) return;
    first.push_back(from);
    last.push_back(to);
  }
};

// A URL reader drops tabs and line breaks wherever they stand.
bool dropped(char c) { return c == '\t' || c == '\r' || c == '\n'; }

reading typed(const char* s, size_t len, bool traced) {
  reading r;
  r.traced = traced;
  r.text.reserve(len);
  for (size_t i = 0; i < len; ++i)
    if (!dropped(s[i])) r.put(s[i], i, i);
  return r;
}

// The next reading, in place: every "%XX" decoded, any other '%' kept.
// False when nothing was decoded.
bool decode(reading& r) {
  std::string& s = r.text;
  size_t w = s.find('%');
  if (w == std::string::npos) return false;
  bool changed = false;
  // Written over itself: each byte goes to w <= i.
  for (size_t i = w; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? str_hex_val_tab()[static_cast<unsigned char>(s[i + 1])] : -1;
    const int lo = hi >= 0 ? str_hex_val_tab()[static_cast<unsigned char>(s[i + 2])] : -1;
    if (lo < 0) {
      s[w] = s[i];
      if (r.traced) r.first[w] = r.first[i], r.last[w] = r.last[i];
      ++w;
      continue;
    }
    const char c = static_cast<char>(hi * 16 + lo);
    if (!dropped(c)) {
      s[w] = c;
      if (r.traced) r.first[w] = r.first[i], r.last[w] = r.last[i + 2];
      ++w;
    }
    i += 2;
    changed = true;
  }
  s.resize(w);
  if (r.traced) r.first.resize(w), r.last.resize(w);
  return changed;
}

bool scheme_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }
bool slash(char c) { return c == '/' || c == '\\'; }

// How far a URL's user information may reach. In free text the authority
// ends at the next '/', '?' or '#'. A value may have been decoded or had
// its '\' read as '/' on its way to a message, so that where its authority
// ended as typed can no longer be told: there it runs to the value's end,
// and the user information to its last '@'.
enum class reach { text, value };

// A URL's password in a reading: the ':' that starts it and the '@' that
// ends the user information.
struct found {
  size_t colon, at;
};

// Every ':' that ends a scheme (letters first) and is followed by a slash
// starts an authority; its user information ends at the authority's last
// '@' and the password at its first ':'. take(colon, at) says whether that
// password is one to act on. Those found, each past the one before.
template <typename F>
std::vector<found> find_passwords(const std::string& s, reach how, F take) {
  std::vector<found> hits;
  for (size_t p = 1; p + 1 < s.size(); ++p) {
    if (s[p] != ':' || !slash(s[p + 1])) continue;
    size_t b = p;
    bool letter = false;
    while (b > 0 && scheme_char(s[b - 1])) letter |= isalpha(static_cast<unsigned char>(s[--b])) != 0;
    if (!letter) continue;
    size_t start = p + 1;
    while (start < s.size() && slash(s[start])) ++start;
    const size_t end = how == reach::value ? s.size() : std::min(s.find_first_of("/?#", start), s.size());
    const size_t in = std::string_view(s).substr(start, end - start).rfind('@');
    if (in == std::string_view::npos) continue;
    const size_t at = start + in;
    const size_t colon = s.find(':', start);
    if (colon < at && take(s, colon, at)) {
      hits.push_back({colon, at});
      p = at;
    }
  }
  return hits;
}

// A span of typed bytes.
struct span {
  size_t from, to;  // first and last byte
};

// The passwords that take accepts in every reading of the text (as typed
// and each of its decodings), as spans of typed bytes from the ':'
// (with_colon) or the first byte to the last, in order and apart. A
// decoding can end an authority sooner, or join an encoded '@' into it:
// the password of one reading is not always within that of another. A
// reading is traced back to the typed bytes only when it holds one.
template <typename F>
std::vector<span> typed_spans(const char* text, size_t len, reach how, bool with_colon, F take) {
  std::vector<span> spans;
  reading r = typed(text, len, false), t;
  size_t traced = 0;  // decodings of t, once it is made
  bool tracing = false;
  for (size_t depth = 0;; ++depth) {
    if (r.text.find(':') != std::string::npos) {
      for (const found& f : find_passwords(r.text, how, take)) {
        if (!with_colon && f.colon + 1 == f.at) continue;
        if (!tracing) t = typed(text, len, true), tracing = true;
        for (; traced < depth; ++traced) decode(t);
        spans.push_back({t.first[with_colon ? f.colon : f.colon + 1], t.last[f.at - 1]});
      }
    }
    if (!decode(r)) break;
  }
  explicit_bzero(r.text.data(), r.text.size());
  explicit_bzero(t.text.data(), t.text.size());
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.from < b.from; });
  std::vector<span> merged;
  for (const span& k : spans) {
    if (!merged.empty() && k.from <= merged.back().to + 1)
      merged.back().to = std::max(merged.back().to, k.to);
    else
      merged.push_back(k);
  }
  return merged;
}

char* hide_passwords(char* text, reach how) {
  if (!text) return text;
  size_t len = strlen(text);
  auto any = [](const std::string&, size_t, size_t) { return true; };
  // Taking them out can join bytes into a new one: until none is left.
  // Each round takes at least a ':'.
  for (std::vector<span> spans; !(spans = typed_spans(text, len, how, true, any)).empty();) {
    for (auto k = spans.rbegin(); k != spans.rend(); ++k) {
      memmove(text + k->from, text + k->to + 1, len - k->to);
      len -= k->to - k->from + 1;
    }
  }
  return text;
}

void scrub_passwords(char* text, size_t len, reach how) {
  if (!text) return;
  // A password already turned to '*' is left: each round turns at least
  // one more byte.
  auto unscrubbed = [](const std::string& s, size_t colon, size_t at) {
    for (size_t i = colon + 1; i < at; ++i)
      if (s[i] != '*') return true;
    return false;
  };
  for (std::vector<span> spans; !(spans = typed_spans(text, len, how, false, unscrubbed)).empty();)
    for (const span& k : spans) memset(text + k.from, '*', k.to - k.from + 1);
}

char* shown_copy(const char* text, char* out, size_t size, reach how) {
  if (!out || size == 0) return out;
  // Hidden before the cut: a cut could end a URL before its '@'.
  std::string work = text ? text : "";
  hide_passwords(work.data(), how);
  const size_t n = std::min(strlen(work.c_str()), size - 1);
  memcpy(out, work.data(), n);
  out[n] = 0;
  explicit_bzero(work.data(), work.size());
  return out;
}

}  // namespace

char* url_text_hide_passwords(char* text) { return hide_passwords(text, reach::text); }

void url_text_scrub_passwords(char* text) {
  if (text) scrub_passwords(text, strlen(text), reach::text);
}

char* url_text_shown(const char* text, char* out, size_t size) { return shown_copy(text, out, size, reach::text); }

char* url_value_hide_passwords(char* value) { return hide_passwords(value, reach::value); }

void url_value_scrub_passwords(char* value, size_t len) { scrub_passwords(value, len, reach::value); }

char* url_value_shown(const char* value, char* out, size_t size) { return shown_copy(value, out, size, reach::value); }

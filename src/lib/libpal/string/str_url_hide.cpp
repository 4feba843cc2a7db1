// Renderings of URLs for messages and log lines: no password, no secret
// query value.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_shown.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_wiped.h"

namespace {

// The texts of this file live on the heap, wiped when freed: names are
// shown at every level of nested device opens, where stack buffers of a
// name's size add up.
using text_buf = str_wiped;

std::string lower_key(const char* key) {
  // The key as a lookup would match it: trimmed, and as a decoder reads it.
  std::string raw(key, strnlen(key, URL_BUF_SIZE - 1));
  text_buf decoded(raw.size() + 1);
  if (str_unescape_url_args(str_trim(raw.data()), decoded.data(), decoded.size()) != 0) decoded.data()[0] = 0;
  std::string k = str_trim(decoded.data());
  for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k;
}

// The text as typed and once decoded, for what either spells.
bool spells(std::string_view text, const char* what) {
  const std::string raw(text);
  if (raw.find(what) != std::string::npos) return true;
  text_buf decoded(raw.size() + 1);
  return str_unescape_url_args(raw.c_str(), decoded.data(), decoded.size()) == 0 &&
         strstr(decoded.data(), what) != nullptr;
}

// How an item of a query is shown (url_query_key_hiding). An item without
// '=' has no key apart from its value: one the test would show only the key
// of goes whole.
int item_hiding(const std::string& item, url_key_test hide) {
  const size_t eq = item.find('=');
  // A key that spells a URL is no key of any reader: its password may hold
  // the '=' the item is split at.
  if (eq != std::string::npos && spells(std::string_view(item).substr(0, eq), "://")) return URL_KEY_HIDE_ITEM;
  if (eq != std::string::npos) return url_query_key_hiding(item.substr(0, eq).c_str(), hide);
  const int how = hide ? hide(item.c_str()) : URL_KEY_SHOW;
  if (how == URL_KEY_HIDE_ITEM) return URL_KEY_HIDE_ITEM;
  return how == URL_KEY_HIDE_VALUE && item.find_first_not_of(" \t\r\n\v\f") != std::string::npos
             ? URL_KEY_HIDE_ITEM
             : URL_KEY_SHOW;
}

// A shown key whose value is itself a URL with a password (a proxy's):
// the value is shown as a URL of its own, without the password.
constexpr int kHideNested = 3;

// The value of key=value as its reader decodes it, normalized; false when
// it cannot be a URL.
bool decoded_value(const std::string& item, char* out) {
  const size_t eq = item.find('=');
  if (eq == std::string::npos || item.size() - eq >= URL_BUF_SIZE) return false;
  if (str_unescape_url_args(item.c_str() + eq + 1, out, URL_BUF_SIZE) != 0) return false;
  url_text_normalize(out);
  return true;
}

bool value_carries_password(const std::string& item) {
  text_buf value(URL_BUF_SIZE);
  size_t at = 0, len = 0;
  return decoded_value(item, value.data()) && url_password_span(value.data(), &at, &len) == 0 && len > 0;
}

// f(start, end, item, how) for each '&'-separated item of text. An item
// that holds a URL, followed by an '@' in a later item, runs on to the
// text's end: the URL's password may hold the '&' (the lookup splits
// there, a reader of the name may not), and it is hidden as one value.
template <typename F>
void each_item(std::string_view text, url_key_test hide, F f) {
  for (size_t start = 0;;) {
    size_t end = std::min(text.find('&', start), text.size());
    if (end < text.size() && spells(text.substr(start, end - start), "://") && spells(text.substr(end), "@"))
      end = text.size();
    const std::string item(text.substr(start, end - start));
    int how = item_hiding(item, hide);
    if (how == URL_KEY_SHOW && value_carries_password(item)) how = kHideNested;
    f(start, end, item, how);
    if (end == text.size()) return;
    start = end + 1;
  }
}

std::string nested_shown(const char* value);
std::string hide_query(std::string_view tail, url_key_test hide);

std::string hide_items(std::string_view text, url_key_test hide) {
  std::string out;
  each_item(text, hide, [&](size_t start, size_t, const std::string& item, int how) {
    if (start > 0) out += '&';
    if (how == URL_KEY_HIDE_ITEM) {
      out += "_";
    } else if (how == URL_KEY_HIDE_VALUE) {
      out.append(item, 0, item.find('=') + 1).append("_");
    } else if (how == kHideNested) {
      const size_t eq = item.find('=');
      out.append(item, 0, eq + 1).append(nested_shown(item.c_str() + eq + 1));
    } else {
      // A value may reach here with its '\\' read as '/', which ends an
      // authority where the typed text did not: its URL's user information
      // runs to the value's last '@'.
      std::string shown = item;
      const size_t eq = shown.find('=');
      url_value_hide_passwords(shown.data() + (eq == std::string::npos ? 0 : eq + 1));
      out.append(shown.c_str());
      explicit_bzero(shown.data(), shown.size());
    }
  });
  return out;
}

bool typed_password_span(const char* text, size_t* at, size_t* len);

// A value decoded as str_unescape_url_args decodes it, with the typed bytes
// each decoded byte comes from: [first[k], last[k]].
void decode_traced(std::string_view raw, std::string& out, std::vector<size_t>& first, std::vector<size_t>& last) {
  auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto put = [&](char c, size_t from, size_t to) {
    out += c;
    first.push_back(from);
    last.push_back(to);
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      put(raw[i], i, i);
    } else if (i + 1 < raw.size() && !hex(raw[i + 1])) {
      put(raw[i + 1], i, i + 1);  // the '%' is dropped
      ++i;
    } else if (i + 2 < raw.size() && hex(raw[i + 2])) {
      put(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)), i, i + 2);
      i += 2;
    } else {
      i += 2;  // a broken or cut sequence goes whole
    }
  }
}

// In place: the bytes of a value's own password (its decoded form a URL
// with user information, which runs to the value's last '@' as every
// reading of the value judges it) become '*'; decoded, the value keeps
// every other byte, so that it is shown as before.
void scrub_nested(char* value, size_t size) {
  std::string decoded;
  std::vector<size_t> first, last;
  decode_traced(std::string_view(value, size), decoded, first, last);
  size_t at = 0, len = 0;
  if (decoded.size() < URL_BUF_SIZE && typed_password_span(decoded.c_str(), &at, &len)) {
    // A '\\' or an encoded '/' of the password ends the authority once
    // the value is read as a name.
    const size_t last_at = decoded.rfind('@');
    if (last_at != std::string::npos && last_at > at + len) len = last_at - at;
    if (len > 0) memset(value + first[at], '*', last[at + len - 1] - first[at] + 1);
  }
  explicit_bzero(decoded.data(), decoded.size());
  url_value_scrub_passwords(value, size);
}

// A value that is, decoded, a URL with a password, as messages show it:
// decoded, its bytes as typed (a '\\' is not read as '/'), the password that
// any reading of it finds taken out, and every query value hidden, as
// nothing in it is known to a reader of names.
std::string nested_shown(const char* value) {
  std::string typed = value;
  scrub_nested(typed.data(), typed.size());
  url_value_hide_passwords(typed.data());
  typed.resize(strlen(typed.c_str()));
  std::string shown(typed.size() + 1, '\0');
  if (str_unescape_url_args(typed.c_str(), shown.data(), shown.size()) != 0) shown = typed;
  explicit_bzero(typed.data(), typed.size());
  shown.resize(strlen(shown.c_str()));
  // Decoded once, the value is one of the readings just judged: no
  // password is left in it.
  const size_t mark = shown.find('?');
  if (mark != std::string::npos && mark + 1 < shown.size())
    shown = shown.substr(0, mark + 1) + hide_query(std::string_view(shown).substr(mark + 1), url_key_hide_unknown);
  return shown;
}

// The query in place: what hide_items shows as "_" becomes '*', byte for
// byte; then the text after the first '#' left standing, as hide_query
// does with its own.
void scrub_query(char* tail, size_t size, url_key_test hide) {
  while (size > 0) {
    each_item(std::string_view(tail, size), hide, [&](size_t start, size_t end, const std::string& item, int how) {
      const size_t from = how == URL_KEY_HIDE_ITEM ? start : start + item.find('=') + 1;
      if (how == kHideNested)
        scrub_nested(tail + from, end - from);
      else if (how != URL_KEY_SHOW)
        memset(tail + from, '*', end - from);
    });
    const char* mark = static_cast<const char*>(memchr(tail, '#', size));
    if (!mark) return;
    size -= static_cast<size_t>(mark + 1 - tail);
    tail += mark + 1 - tail;  // strictly shorter each round
  }
}

// The query as a lookup reads it: everything after the first '?', '#'
// included, so that a secret value holding a '#' is hidden whole. Keys
// that follow a '#' are hidden as well, since a reader may split there.
std::string hide_query(std::string_view tail, url_key_test hide) {
  std::string out = hide_items(tail, hide);
  const size_t mark = out.find('#');
  if (mark == std::string::npos) return out;
  const std::string rest = hide_query(std::string_view(out).substr(mark + 1), hide);
  out.resize(mark + 1);
  return out.append(rest);
}

void append_tail(std::string& s, const char* text, const str_url& u, url_key_test hide) {
  std::string work(text, strnlen(text, URL_BUF_SIZE - 1));
  url_text_normalize(work.data());
  // A '?' with nothing after it is no query: the name is shown without it.
  // The path is read as a value is (see hide_items).
  std::string tail = u.path;
  url_value_hide_passwords(tail.data());
  tail.resize(strlen(tail.c_str()));
  if (const char* mark = strchr(work.c_str(), '?'); mark && mark[1]) {
    tail += '?';
    tail += hide_query(mark + 1, hide);
  }
  // A URL that a path or a value holds, however deep or encoded.
  url_text_hide_passwords(tail.data());
  s.append(tail.c_str());
  explicit_bzero(tail.data(), tail.size());
}

// "" for a plain path, "///" for a session name, else "proto://"; false
// when the text does not parse (out then holds the error text).
bool begin_render(const parsed_url& p, std::string& s) {
  if (p.rc < 0) {
    s = "url parser error";
    return false;
  }
  if (!strcmp(p.url.protocol, "name"))
    s = "///";
  else if (strcmp(p.url.protocol, "file") != 0)
    s.assign(p.url.protocol).append("://");
  return true;
}

// text holds normalized's n bytes, a '\\' standing for each '/'.
bool same_bytes(const char* text, const char* normalized, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if ((text[i] == '\\' ? '/' : text[i]) != normalized[i]) return false;
  return true;
}

// Shown as every word is: the bytes a terminal would act on escaped.
char* finish(const std::string& s, char* out, size_t kept = 0) {
  str_shown_imp(s.data(), s.size(), out, URL_BUF_SIZE, STR_SHOWN_WORD);
  // An escape can spell a scheme ("\a" for BEL before "://"): the text as
  // shown holds no password either. The first kept bytes are placeholders.
  url_text_hide_passwords(out + kept);
  return out;
}

std::string render_keys(const char* text, url_key_test hide) {
  const parsed_url p(text);
  std::string s;
  if (begin_render(p, s)) {
    const str_url& u = p.url;
    if (*u.user) s.append(u.user).append("@");
    if (strchr(u.host, ':'))
      s.append("[").append(u.host).append("]");
    else
      s += u.host;
    if (u.port) s.append(":").append(std::to_string(u.port));
    append_tail(s, text, u, hide);
    // The user and the host are shown as typed: a URL may hide in them too.
    url_text_hide_passwords(s.data());
    s.resize(strlen(s.c_str()));
  }
  return s;
}

}  // namespace

int url_query_key_is_secret(const char* key) {
  if (!key) return 0;
  const std::string k = lower_key(key);
  static const char* const kNames[] = {"alg", "key", "password", "passwd", "username", "proxy_url", "cookie"};
  for (const char* name : kNames)
    if (k == name) return 1;
  static const char* const kParts[] = {"pass", "pwd", "token", "secret"};
  for (const char* part : kParts)
    if (k.find(part) != std::string::npos) return 1;
  return 0;
}

int url_query_key_hiding(const char* key, url_key_test hide) {
  const int how = hide ? hide(key) : URL_KEY_SHOW;
  if (how == URL_KEY_HIDE_ITEM) return URL_KEY_HIDE_ITEM;
  return how == URL_KEY_HIDE_VALUE || url_query_key_is_secret(key) ? URL_KEY_HIDE_VALUE : URL_KEY_SHOW;
}

char* url_safe_hide_fmt(const char* text, char* out) { return url_safe_hide_fmt_keys(text, out, nullptr); }

char* url_safe_hide_fmt_keys(const char* text, char* out, url_key_test hide) {
  OS_ASSERT(out != nullptr);
  out[0] = 0;
  if (!text) return out;
  // Rendered from its scrubbed form, as url_safe_hide_keys renders: a
  // password the parser does not take for one (a '\\' in it) would be
  // shown in the path.
  std::string typed = text;
  if (parsed_url(text).rc == 0) url_scrub_keys(typed.data(), hide);
  const parsed_url p(typed.c_str());
  std::string s;
  size_t kept = 0;
  if (begin_render(p, s)) {
    const str_url& u = p.url;
    if (*u.user) s += *u.passwd ? "user:pwd@" : "user@";
    if (*u.host) s += "host";
    if (u.port) s += ":port";
    kept = s.size();
    append_tail(s, typed.c_str(), u, hide);
  }
  explicit_bzero(typed.data(), typed.size());
  return finish(s, out, kept);
}

char* url_safe_hide_key(const char* text, char* out) { return url_safe_hide_keys(text, out, nullptr); }

char* url_value_hide(const char* value, char* out) {
  OS_ASSERT(out != nullptr);
  out[0] = 0;
  if (!value) return out;
  // The password stands near the start: a value too long for a name is
  // judged by its first part.
  std::string item = "=";
  item.append(value, strnlen(value, URL_BUF_SIZE - 2));
  std::string shown;
  if (value_carries_password(item)) {
    shown = nested_shown(value);
  } else {
    shown = value;
    url_value_hide_passwords(shown.data());
    shown.resize(strlen(shown.c_str()));
  }
  explicit_bzero(item.data(), item.size());
  finish(shown, out);
  explicit_bzero(shown.data(), shown.size());
  return out;
}

char* url_safe_hide_keys(const char* text, char* out, url_key_test hide) {
  OS_ASSERT(out != nullptr);
  out[0] = 0;
  if (!text) return out;
  // Shown as its scrubbed arguments read: a rendering that drops an empty
  // port or password could turn a URL of the typed text, with its
  // password, into plain text. A text that does not parse says so.
  if (parsed_url(text).rc < 0) return finish(render_keys(text, hide), out);
  std::string typed = text;
  url_scrub_keys(typed.data(), hide);
  finish(render_keys(typed.c_str(), hide), out);
  explicit_bzero(typed.data(), typed.size());
  return out;
}

namespace {

// The normalized text is the typed one without the blanks and quotes around
// it, '\\' read as '/': the same bytes from some leading offset. work: the
// normalized text (URL_BUF_SIZE); the offset.
size_t typed_offset(const char* text, char* work) {
  const size_t size = strlen(text);
  memcpy(work, text, size + 1);
  url_text_normalize(work);
  const size_t n = strlen(work), lead = std::min(strspn(text, " \t\n\v\f\r\"'"), size - n);
  size_t off = 0;
  while (off < lead && !same_bytes(text + off, work, n)) ++off;
  return off;
}

// Where the password stands in the text as typed (it parses, shorter than
// URL_BUF_SIZE).
bool typed_password_span(const char* text, size_t* at, size_t* len) {
  text_buf work(URL_BUF_SIZE);
  const size_t off = typed_offset(text, work.data());
  const bool found = url_password_span(work.data(), at, len) == 0;
  *at += off;
  return found;
}

}  // namespace

void url_value_scrub(char* value) {
  if (!value) return;
  scrub_nested(value, strlen(value));
  url_text_scrub_passwords(value);
}

void url_scrub_keys(char* text, url_key_test hide) {
  if (!text) return;
  const size_t size = strlen(text);
  const parsed_url p(text);
  if (p.rc < 0) {
    memset(text, '*', size);
    return;
  }
  text_buf work_buf(URL_BUF_SIZE);
  char* const work = work_buf.data();
  char* const typed = text + typed_offset(text, work);
  const size_t n = strlen(work);
  size_t at = 0, len = 0;
  if (url_password_span(work, &at, &len) == 0) memset(typed + at, '*', len);
  if (const char* mark = strchr(work, '?'); mark && mark[1])
    scrub_query(typed + (mark + 1 - work), n - static_cast<size_t>(mark + 1 - work), hide);
  url_text_scrub_passwords(text);
}

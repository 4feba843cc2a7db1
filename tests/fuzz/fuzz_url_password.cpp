/*
 * Re-creates urlsplit's password reading. For one ':' of a layer, split_password finds the
 * password. Both public functions run it at every ':' of the text after tabs and line breaks are
 * stripped. They then percent-decode and strip again, repeating until a layer no longer changes.
 * fuzz_url_password_left stops at the first password it accepts, while fuzz_url_passwords collects
 * every one in split form.
 */
#include "fuzz/fuzz_url_password.h"

#include <cctype>
#include <cstring>
#include <algorithm>

namespace {

int hex(char c) {
  if (isdigit(static_cast<unsigned char>(c))) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// urllib.parse.unquote: "%XX" decoded, any other '%' kept.
std::string unquote(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The test i + 2 < size makes sure both hex digits exist: "%41" becomes "A", while a trailing
    // "%4" stays as typed.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// urlsplit drops tabs and line breaks anywhere in the text.
std::string stripped(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  return out;
}

bool scheme_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// urlsplit(layer[i:]).password, for every i whose first ':' is the one at
// colon (they read the same authority): false when none of them has one.
bool split_password(const std::string& layer, size_t colon, fuzz_url_form form, std::string* password) {
  // Some i before the ':' starts a scheme: a letter with scheme characters
  // only up to the ':'.
  bool scheme = false;
  // Walking back from the ':' over scheme characters, any letter met marks a start that urlsplit
  // accepts as a scheme: for "1a+:" the start at 'a' gives the scheme "a+".
  for (size_t i = colon; i > 0 && scheme_char(layer[i - 1]); --i)
    if (isalpha(static_cast<unsigned char>(layer[i - 1]))) scheme = true;
  if (!scheme) return false;
  size_t from = colon + 1;
  const char* const ends = "/?#";
  if (form == fuzz_url_form::split) {
    if (layer.compare(from, 2, "//") != 0) return false;
    from += 2;
  } else {
    // In read form at least one '/' or '\' must follow the ':'. With nothing but slashes to the
    // end, the authority is empty.
    const size_t n = layer.find_first_not_of("/\\", from);
    if (n == from) return false;
    from = n == std::string::npos ? layer.size() : n;
  }
  const size_t end = std::min(layer.find_first_of(ends, from), layer.size());
  const std::string netloc = layer.substr(from, end - from);
  // The last '@' ends the user part, and that part's first ':' starts the password: "u:p:q@h"
  // gives "p:q".
  const size_t at = netloc.rfind('@');
  if (at == std::string::npos) return false;
  const std::string userinfo = netloc.substr(0, at);
  const size_t pw = userinfo.find(':');
  if (pw == std::string::npos) return false;
  *password = userinfo.substr(pw + 1);
  return true;
}

}  // namespace

std::string fuzz_url_password_left(const std::string& text, fuzz_url_form form, bool stars_ok, bool* found) {
  *found = false;
  for (std::string layer = stripped(text);;) {
    for (size_t colon = layer.find(':'); colon != std::string::npos; colon = layer.find(':', colon + 1)) {
      std::string password;
      if (!split_password(layer, colon, form, &password)) continue;
      // An empty password also has no byte other than '*', so with stars_ok it is skipped as well.
      if (stars_ok && password.find_first_not_of('*') == std::string::npos) continue;
      *found = true;
      return password;
    }
    std::string next = stripped(unquote(layer));
    // Each layer that changes is shorter, since decoding turns three bytes into one and stripping
    // only removes bytes, so the loop ends.
    if (next == layer) return "";
    layer.swap(next);
  }
}

std::string fuzz_url_passwords(const std::string& text) {
  std::string all;
  for (std::string layer = stripped(text);;) {
    for (size_t colon = layer.find(':'); colon != std::string::npos; colon = layer.find(':', colon + 1)) {
      std::string password;
      if (split_password(layer, colon, fuzz_url_form::split, &password)) all.append(password).append("\n");
    }
    std::string next = stripped(unquote(layer));
    if (next == layer) return all;
    layer.swap(next);
  }
}

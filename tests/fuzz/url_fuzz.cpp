// URL texts: the parser, the query lookups and the renderings for log
// lines. The property that matters: no byte of a secret (the password of
// the authority, or the value of a secret query key as the block layer
// reads it) shows in any rendering, nor stays in the text once it is
// scrubbed in place (which changes nothing a rendering shows); secret
// bytes are told from others by a planted marker (fuzz_marker.h).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_marker.h"
#include "fuzz/fuzz_url_password.h"
#include "fuzz/fuzz_util.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_url.h"

namespace {

// The text as the parser sees it: unquoted, with '\' turned into '/'.
std::string normalized(const std::string& raw) {
  std::string norm = raw.size() < URL_BUF_SIZE ? raw : std::string();
  norm.resize(URL_BUF_SIZE);
  url_text_normalize(norm.data());
  norm.resize(strlen(norm.c_str()));
  return norm;
}

// The password of the authority and every secret query value, as the
// block layer reads them: from the name as given and as normalised (it
// reads its keys only from a name with a query).
std::string secrets_of(const std::string& raw) {
  std::string all;
  const parsed_url p(raw.c_str());
  if (p.rc == 0) all += p.url.passwd;
  char value[URL_BUF_SIZE];
  for (const std::string& text : {raw, normalized(raw)}) {
    if (!strchr(text.c_str(), '?')) continue;
    for (const char* key : kFuzzSecretKeys)
      if (url_get_query(text.c_str(), key, "", value, sizeof value) == 0) all.append(value).append("\n");
  }
  return all;
}

std::string scrubbed(const std::string& raw) {
  std::string s = raw;
  url_scrub_keys(s.data(), nullptr);
  return s;
}

std::vector<char>& left_out_buf() {
  static std::vector<char> out(URL_BUF_SIZE);
  return out;
}

// The renderings of log lines, and those of device names (no layer's rule
// set: every value hidden).
std::string renderings(const std::string& raw) {
  static std::vector<char> out(URL_BUF_SIZE);
  std::string all = url_safe_hide_fmt(raw.c_str(), out.data());
  all.append("\n").append(url_safe_hide_key(raw.c_str(), out.data()));
  all.append("\n").append(url_name_hide(raw.c_str(), out.data()));
  return all.append("\n").append(url_name_hide_fmt(raw.c_str(), out.data()));
}

// The password of the URL a value holds, decoded as a query value is.
std::string value_password(const std::string& raw) {
  const std::string head = raw.substr(0, URL_BUF_SIZE - 2);
  char decoded[URL_BUF_SIZE];
  if (str_unescape_url_args(head.c_str(), decoded, sizeof decoded) != 0) return {};
  url_text_normalize(decoded);
  const parsed_url p(decoded);
  return p.rc == 0 ? p.url.passwd : std::string();
}

std::string value_scrubbed(const std::string& raw) {
  std::string s = raw;
  url_value_scrub(s.data());
  return s;
}

std::string value_shown(const std::string& raw) {
  static std::vector<char> out(URL_BUF_SIZE);
  return url_value_hide(raw.c_str(), out.data());
}

// The password of a URL typed whole in a message, between brackets.
std::string typed_password(const std::string& raw) {
  if (raw.find_first_of(" \t\r\n\v\f[]<>\"'\\") != std::string::npos) return {};
  const parsed_url p(raw.c_str());
  if (p.rc != 0 || !strcmp(p.url.protocol, "file") || !strcmp(p.url.protocol, "name")) return {};
  return p.url.passwd;
}

std::string message_shown(const std::string& raw) {
  std::string line = "error: invalid arg [" + raw + "] in [x]";
  url_text_hide_passwords(line.data());
  line.resize(strlen(line.c_str()));
  return line;
}

std::string text_hidden(const std::string& raw) {
  std::string s = raw;
  url_text_hide_passwords(s.data());
  s.resize(strlen(s.c_str()));
  return s;
}

std::string value_hidden(const std::string& raw) {
  std::string s = raw;
  url_value_hide_passwords(s.data());
  s.resize(strlen(s.c_str()));
  return s.append("\n").append(url_value_shown(raw.c_str(), left_out_buf().data(), URL_BUF_SIZE));
}

std::string text_scrubbed(const std::string& raw) {
  std::string s = raw;
  url_text_scrub_passwords(s.data());
  return s;
}

std::string value_rule_scrubbed(const std::string& raw) {
  std::string s = raw;
  url_value_scrub_passwords(s.data(), s.size());
  return s;
}

// The judge: no byte of a password that urlsplit finds in the input, as
// typed or decoded (planted: fuzz_url_passwords), is shown or left.
void check_judged(const char* what, const std::string& planted, const fuzz_render_fn& render) {
  const size_t shown = fuzz_marker_excess(planted, render);
  FUZZ_CHECK(shown == 0, "%s of [%s] is [%s]: %zu bytes of its password", what, planted.c_str(),
             render(planted).c_str(), shown);
}

// No reading of a shown text holds a URL password (as urlsplit reads it).
void check_shown(const char* what, const std::string& raw, const std::string& shown) {
  bool found = false;
  const std::string pw = fuzz_url_password_left(shown, fuzz_url_form::split, false, &found);
  FUZZ_CHECK(!found, "%s of [%s] is [%s], which shows the password [%s]", what, raw.c_str(), shown.c_str(),
             pw.c_str());
}

// The one rule for URLs inside a text: once hidden, no reading of the
// text, as this system's reader takes URLs, holds a password; scrubbed, the
// length is kept, only '*' is written and every password left is of '*'.
void check_text_rule(const std::string& raw) {
  std::string hidden = raw;
  url_text_hide_passwords(hidden.data());
  hidden.resize(strlen(hidden.c_str()));
  bool found = false;
  std::string pw = fuzz_url_password_left(hidden, fuzz_url_form::read, false, &found);
  FUZZ_CHECK(!found, "[%s] hidden is [%s], which holds the password [%s]", raw.c_str(), hidden.c_str(), pw.c_str());
  std::string left = raw;
  url_text_scrub_passwords(left.data());
  FUZZ_CHECK(left.size() == raw.size() && strlen(left.c_str()) == raw.size(), "text scrub changed the length of [%s]",
             raw.c_str());
  for (size_t i = 0; i < raw.size(); ++i)
    FUZZ_CHECK(left[i] == raw[i] || left[i] == '*', "text scrub wrote [%c] into [%s]", left[i], raw.c_str());
  pw = fuzz_url_password_left(left, fuzz_url_form::read, true, &found);
  FUZZ_CHECK(!found, "[%s] scrubbed is [%s], which holds the password [%s]", raw.c_str(), left.c_str(), pw.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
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
  // A text is refused with a reason exactly when it does not parse.
  FUZZ_CHECK((url_parse_error(raw.c_str()) != nullptr) == (p.rc < 0), "parse reason and result disagree on [%s]",
             raw.c_str());

  // No byte of a secret shows in any rendering.
  const std::string planted = fuzz_plant_marker(raw, secrets_of);
  const size_t shown = fuzz_marker_excess(planted, renderings);
  FUZZ_CHECK(shown == 0, "%zu secret bytes shown in [%s] of [%s]", shown, renderings(planted).c_str(),
             planted.c_str());

  // The scrub keeps the length, writes only '*', leaves no secret byte and
  // hides nothing a rendering shows.
  const std::string left = scrubbed(raw);
  FUZZ_CHECK(left.size() == raw.size(), "scrub changed the length of [%s]", raw.c_str());
  for (size_t i = 0; i < raw.size(); ++i)
    FUZZ_CHECK(left[i] == raw[i] || left[i] == '*', "scrub wrote [%c] into [%s]", left[i], raw.c_str());
  const size_t kept = fuzz_marker_excess(planted, scrubbed);
  FUZZ_CHECK(kept == 0, "%zu secret bytes left in [%s] of [%s]", kept, scrubbed(planted).c_str(), planted.c_str());
  if (p.rc == 0) {
    static std::vector<char> left_out(URL_BUF_SIZE);
    url_safe_hide_key(left.c_str(), left_out.data());
    FUZZ_CHECK(strcmp(left_out.data(), key_out.data()) == 0, "scrubbed [%s] shows [%s], not [%s]", left.c_str(),
               left_out.data(), key_out.data());
  }

  // A value quoted in a message never shows the password of the URL it
  // holds; nor does a message quoting a URL whole.
  FUZZ_CHECK(value_shown(raw).size() < URL_BUF_SIZE, "value rendering too long");
  const std::string in_value = fuzz_plant_marker(raw, value_password);
  FUZZ_CHECK(fuzz_marker_excess(in_value, value_shown) == 0, "value [%s] shows [%s]", in_value.c_str(),
             value_shown(in_value).c_str());
  const std::string value_left = value_scrubbed(raw);
  FUZZ_CHECK(value_left.size() == raw.size(), "value scrub changed the length of [%s]", raw.c_str());
  for (size_t i = 0; i < raw.size(); ++i)
    FUZZ_CHECK(value_left[i] == raw[i] || value_left[i] == '*', "value scrub wrote into [%s]", raw.c_str());
  FUZZ_CHECK(fuzz_marker_excess(in_value, value_scrubbed) == 0, "value scrub left a secret in [%s]",
             in_value.c_str());
  const std::string in_line = fuzz_plant_marker(raw, typed_password);
  FUZZ_CHECK(fuzz_marker_excess(in_line, message_shown) == 0, "message of [%s] shows [%s]", in_line.c_str(),
             message_shown(in_line).c_str());
  std::string twice = message_shown(raw);
  url_text_hide_passwords(twice.data());
  FUZZ_CHECK(strcmp(twice.c_str(), message_shown(raw).c_str()) == 0, "hiding again changed [%s]", raw.c_str());

  const std::string judged = fuzz_plant_marker(raw, fuzz_url_passwords);
  check_judged("the renderings", judged, renderings);
  check_judged("the value rendering", judged, value_shown);
  check_judged("the message", judged, message_shown);
  check_judged("the text rule", judged, text_hidden);
  check_judged("the value rule", judged, value_hidden);
  check_judged("the scrub", judged, scrubbed);
  check_judged("the value scrub", judged, value_scrubbed);
  check_judged("the text rule's scrub", judged, text_scrubbed);
  check_judged("the value rule's scrub", judged, value_rule_scrubbed);

  check_text_rule(raw);
  check_shown("the key rendering", raw, key_out.data());
  check_shown("the name rendering", raw, url_name_hide(raw.c_str(), left_out_buf().data()));
  check_shown("the value rendering", raw, value_shown(raw));
  check_shown("the message", raw, message_shown(raw));
  bool found = false;
  const std::string pw = fuzz_url_password_left(scrubbed(raw), fuzz_url_form::read, true, &found);
  FUZZ_CHECK(!found, "[%s] scrubbed as a name is [%s], which holds the password [%s]", raw.c_str(),
             scrubbed(raw).c_str(), pw.c_str());
  const std::string value_pw = fuzz_url_password_left(value_left, fuzz_url_form::read, true, &found);
  FUZZ_CHECK(!found, "[%s] scrubbed as a value is [%s], which holds the password [%s]", raw.c_str(),
             value_left.c_str(), value_pw.c_str());

  // Query edits in place stay within the buffer and keep the text a string.
  std::vector<char> edit(URL_BUF_SIZE);
  strncpy(edit.data(), raw.c_str(), URL_BUF_SIZE - 1);
  url_set_query_str(edit.data(), "vol_idx", "1");
  url_set_query(edit.data(), "key", "", 1, URL_DEL_EXIST);
  FUZZ_CHECK(memchr(edit.data(), 0, URL_BUF_SIZE) != nullptr, "edited URL lost its terminator");

  // A key added to a query keeps every other item as typed (empty and
  // repeated ones too), and deleting it gives the URL back.
  const size_t mark = raw.find('?');
  if (raw.size() < URL_BUF_SIZE && mark != std::string::npos && mark + 1 < raw.size() &&
      raw.compare(mark + 1, 4, "zqk=") != 0 && raw.find("&zqk=", mark) == std::string::npos) {
    std::vector<char> added(URL_BUF_SIZE);
    strncpy(added.data(), raw.c_str(), URL_BUF_SIZE - 1);
    if (url_set_query_str(added.data(), "zqk", "1") == 0) {
      FUZZ_CHECK(added.data() == raw + "&zqk=1", "adding a key to [%s] gave [%s]", raw.c_str(), added.data());
      FUZZ_CHECK(url_set_query(added.data(), "zqk", "", 1, URL_DEL_EXIST) == 0 && added.data() == raw,
                 "deleting the added key from [%s] gave [%s]", raw.c_str(), added.data());
    }
  }
  return 0;
}

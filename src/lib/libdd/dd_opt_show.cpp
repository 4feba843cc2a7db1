// What the command's words show of themselves: in messages and the logged
// command line, and in the process's arguments (which every local user
// reads) once the options record holds its own copies.
#include <cstring>
#include <string>
#include <string_view>

#include "libblock/bd.h"
#include "libdd/dd_opt.h"
#include "libpal/string/str_url.h"

namespace {

// The words whose values are device or proxy names: passwords, cipher keys
// and mistyped keys travel in them.
bool names_a_device(std::string_view key) {
  return key == "if" || key == "of" || key == "proxy" || key == "proxy_url";
}

// Whether a mistyped word's first '=' may lie inside a URL's password (a
// URL typed without its "if=", its password holding '='): a ':' before it,
// and after it an '@' or a %-escape that may spell one. Such a word is
// read whole, as a name, before its key is shown or scrubbed.
bool password_may_cross(const char* word, const char* eq) {
  return memchr(word, ':', static_cast<size_t>(eq - word)) != nullptr && strpbrk(eq + 1, "@%") != nullptr;
}

std::string name_shown(const char* name) {
  char out[URL_BUF_SIZE];
  return bd_name_hide(name, out);
}

}  // namespace

std::string dd_opt_text_shown(const char* text) {
  // Messages show a value's start (256 characters at most); its password,
  // when it is a URL, never.
  std::string head(text, strnlen(text, URL_BUF_SIZE / 4));
  char out[URL_BUF_SIZE];
  std::string shown = url_value_hide(head.c_str(), out);
  explicit_bzero(head.data(), head.size());
  explicit_bzero(out, sizeof out);
  return shown;
}

std::string dd_opt_word_shown(const char* word) {
  const char* eq = strchr(word, '=');
  if (!eq) return name_shown(word);
  const std::string key(word, static_cast<size_t>(eq - word));
  if (!dd_opt_is_key(key.data(), key.size())) {
    if (!password_may_cross(word, eq)) return name_shown(key.c_str());
    // Shown up to its first '=', but read whole first.
    std::string shown = name_shown(word);
    if (const size_t cut = shown.find('='); cut != std::string::npos) shown.resize(cut);
    return shown;
  }
  return key + "=" + (names_a_device(key) ? name_shown(eq + 1) : dd_opt_text_shown(eq + 1));
}

void dd_opt_word_scrub(char* word) {
  char* eq = strchr(word, '=');
  if (!eq) return bd_name_scrub(word);
  const std::string_view key(word, static_cast<size_t>(eq - word));
  if (dd_opt_is_key(key.data(), key.size())) {
    if (names_a_device(key))
      bd_name_scrub(eq + 1);
    else
      url_value_scrub(eq + 1);
    return;
  }
  const size_t at = static_cast<size_t>(eq - word);
  if (password_may_cross(word, eq)) {
    bd_name_scrub(word);
  } else {
    *eq = 0;
    bd_name_scrub(word);
    *eq = '=';
  }
  memset(word + at + 1, '*', strlen(word + at + 1));
}

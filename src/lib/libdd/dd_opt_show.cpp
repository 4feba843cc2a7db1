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
  if (!dd_opt_is_key(key.data(), key.size())) return name_shown(key.c_str());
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
  *eq = 0;
  bd_name_scrub(word);
  *eq = '=';
  memset(eq + 1, '*', strlen(eq + 1));
}

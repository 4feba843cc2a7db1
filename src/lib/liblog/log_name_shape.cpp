#include "liblog/log_name_shape.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_var.h"

namespace {

// Marks around each variable's value in the expanded template: bytes no
// file name template holds (one that does is matched by nothing).
constexpr char kOpen = '\x01';
constexpr char kClose = '\x02';

char* marked_value(const char* name, void*) {
  char* value = str_var_dup_env(name, nullptr);
  // An unknown variable stays in the name as written, as the expansion of
  // the file's own name leaves it; a value holding a mark is taken as
  // unknown too (the names it made then match nothing).
  const bool usable = value && !strchr(value, kOpen) && !strchr(value, kClose);
  const std::string text = usable ? std::string(1, kOpen) + value + kClose : "${" + std::string(name) + "}";
  os_free(value);
  return os_strdup(text.c_str());
}

// One piece of a name: literal text, or a run of one or more digits.
struct piece {
  bool digits;
  std::string text;
};

bool is_digit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_separator(char c) { return c == ' ' || (c != '/' && ispunct(static_cast<unsigned char>(c))); }

// The pieces a variable's value stands for.
void add_value(std::vector<piece>* out, const std::string& v) {
  bool numeric = false;
  for (char c : v) {
    if (is_digit(c)) {
      numeric = true;
    } else if (!is_separator(c)) {
      numeric = false;
      break;
    }
  }
  if (!numeric) {
    out->push_back({false, v});
    return;
  }
  for (size_t i = 0; i < v.size();) {
    if (is_digit(v[i])) {
      while (i < v.size() && is_digit(v[i])) ++i;
      out->push_back({true, ""});
    } else {
      out->push_back({false, std::string(1, v[i++])});
    }
  }
}

bool shape_of(const char* tmpl, std::vector<piece>* out) {
  if (strchr(tmpl, kOpen) || strchr(tmpl, kClose)) return false;
  char* marked = str_expand_vars_imp(tmpl, marked_value, nullptr);
  if (!marked) return false;
  const std::string m = marked;
  os_free(marked);
  for (size_t i = 0; i < m.size();) {
    if (m[i] == kOpen) {
      const size_t end = m.find(kClose, i + 1);
      if (end == std::string::npos) return false;
      add_value(out, m.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      const size_t end = m.find(kOpen, i);
      const size_t stop = end == std::string::npos ? m.size() : end;
      out->push_back({false, m.substr(i, stop - i)});
      i = stop;
    }
  }
  return true;
}

}  // namespace

int log_name_from_template(const char* tmpl, const char* name) {
  if (!tmpl || !name) return 0;
  std::vector<piece> pieces;
  if (!shape_of(tmpl, &pieces)) return 0;
  const size_t n = strlen(name);
  // at[i]: the name's first i bytes are produced by the pieces so far.
  std::vector<char> at(n + 1, 0);
  at[0] = 1;
  for (const piece& p : pieces) {
    std::vector<char> next(n + 1, 0);
    for (size_t i = 0; i <= n; ++i) {
      if (!at[i]) continue;
      if (!p.digits) {
        if (n - i >= p.text.size() && memcmp(name + i, p.text.data(), p.text.size()) == 0) next[i + p.text.size()] = 1;
        continue;
      }
      for (size_t j = i; j < n && is_digit(name[j]); ++j) next[j + 1] = 1;
    }
    at.swap(next);
  }
  return at[n] ? 1 : 0;
}

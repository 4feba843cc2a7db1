// Writing a dictionary back as ini text, and the check that an entry can be
// written so that it reads back the same.
#include <cstring>
#include <string>

#include "libconf/ini/iniparser.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_tool.h"

namespace {

// The reader's line limit: 1022 characters and the newline.
constexpr size_t kMaxLine = 1022;

bool blank(char c) { return str_is_space_chr(static_cast<unsigned char>(c)); }

bool trimmed(const char* s) {
  size_t n = strlen(s);
  return n == 0 || (!blank(s[0]) && !blank(s[n - 1]));
}

// The quote the value must be written in: 0 for none, -1 when neither
// quote can hold it.
int quote_for(const char* v) {
  size_t n = strlen(v);
  bool needs = n > 0 && (!trimmed(v) || v[0] == '"' || v[0] == '\'' || v[n - 1] == '\\' || strpbrk(v, ";#"));
  if (!needs) return 0;
  if (!strchr(v, '"')) return '"';
  if (!strchr(v, '\'')) return '\'';
  return -1;
}

void add_entry(std::string& s, const char* comment, const char* name, const char* value) {
  if (comment) s += comment;
  s += name;
  s += '=';
  if (!value) value = "";
  int q = quote_for(value);
  if (q < 0) q = '"';
  if (q) s += static_cast<char>(q);
  s += value;
  if (q) s += static_cast<char>(q);
  s += '\n';
}

}  // namespace

int ini_entry_writable(const char* section, const char* key, const char* value) {
  if (!section || strpbrk(section, "\r\n\t]") || !trimmed(section) || strlen(section) + 2 > kMaxLine)
    return 0;
  if (!key) return 1;
  if (!key[0] || strpbrk(key, "\r\n=") || !trimmed(key) || strchr("[;#", key[0])) return 0;
  if (!value) return 1;
  int q = quote_for(value);
  return !strpbrk(value, "\r\n") && q >= 0 && strlen(key) + 1 + strlen(value) + (q ? 2 : 0) <= kMaxLine;
}

int ini_write_text(const dictionary* d, str_buf* out) {
  if (!d || !out) return -1;
  std::string s;
  // Keys that stand before any section must come first to stay there.
  for (int i = 0; i < d->size; i++) {
    if (d->key[i] && d->key[i][0] == '\t') add_entry(s, d->comment[i], d->key[i] + 1, d->val[i]);
  }
  int sections = 0;
  for (int i = 0; i < d->size; i++) {
    const char* name = d->key[i];
    if (!name || !name[0] || strchr(name, '\t')) continue;
    if (d->comment[i]) {
      s += d->comment[i];
    } else if (sections > 0) {
      s += '\n';
    }
    s.append("[").append(name).append("]\n");
    size_t len = strlen(name);
    for (int j = 0; j < d->size; j++) {
      const char* k = d->key[j];
      if (k && strncmp(k, name, len) == 0 && k[len] == '\t')
        add_entry(s, d->comment[j], k + len + 1, d->val[j]);
    }
    sections++;
  }
  if (d->trailer) {
    s += d->trailer;
  } else if (sections > 0) {
    s += '\n';
  }
  return str_buf_add(out, s.data(), s.size());
}

// Writing a dictionary back as ini text, and the check that an entry can be
// written so that it reads back the same.
#define LOG_TAG "conf"
#include <cstring>
#include <memory>
#include <string>

#include "libconf/ini/ini_lines.h"
#include "libconf/ini/iniparser.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_tool.h"

namespace {

// The reader's line limit: 1022 characters and the newline.
constexpr size_t kMaxLine = 1022;
constexpr const char* kBom = "\xEF\xBB\xBF";

bool blank(char c) { return str_is_space_chr(static_cast<unsigned char>(c)); }

bool trimmed(const char* s) {
  size_t n = strlen(s);
  return n == 0 || (!blank(s[0]) && !blank(s[n - 1]));
}

// What the reader makes of one written line, as its key and value; false
// when the line is not read as a key line at all (or is too long, or would
// be joined with the next one).
bool reads_as_key_line(const std::string& line, std::string* key, std::string* val) {
  if (line.size() > kMaxLine || line.find_first_of("\r\n") != std::string::npos) return false;
  char t[kMaxLine + 2];
  memcpy(t, line.c_str(), line.size() + 1);
  size_t n = strlen(t);  // a NUL ends the line for the reader too
  while (n > 0 && blank(t[n - 1])) t[--n] = '\0';
  if (n == 0 || t[n - 1] == '\\') return false;
  str_trim(t);
  n = strlen(t);
  if (n == 0 || t[0] == '#' || t[0] == ';' || (t[0] == '[' && t[n - 1] == ']')) return false;
  char k[kMaxLine + 2], v[kMaxLine + 2];
  if (!ini_scan_key_line(t, k, v)) return false;
  *key = str_trim(k);
  *val = v;
  return true;
}

// The line "key=value" in the first form (bare, in double quotes, in single
// quotes) that reads back as this key and value; false when none does.
bool key_line(const char* key, const char* value, std::string* line) {
  for (const char* q : {"", "\"", "'"}) {
    *line = std::string(key) + "=" + q + value + q;
    std::string k, v;
    if (reads_as_key_line(*line, &k, &v) && k == key && v == value) return true;
  }
  return false;
}

// A section header "[name]" reads back as name; "[]" is the empty name.
bool section_writable(const char* name) {
  return !strpbrk(name, "\r\n\t]") && trimmed(name) && strlen(name) + 2 <= kMaxLine;
}

struct dict_deleter {
  void operator()(dictionary* d) const { dictionary_destroy(d); }
};

// true when the text reads back as exactly the entries of d (names and
// values; a value's absence included).
bool reads_back_same(const dictionary* d, const std::string& text) {
  std::unique_ptr<dictionary, dict_deleter> back(ini_parse_text(text.c_str()));
  if (!back || back->n != d->n) return false;
  for (int i = 0; i < d->size; i++) {
    if (!d->key[i]) continue;
    const int j = dictionary_find(back.get(), d->key[i]);
    if (j < 0 || !d->val[i] != !back->val[j] || (d->val[i] && strcmp(d->val[i], back->val[j]) != 0))
      return false;
  }
  return true;
}

// Appends an entry of the section; false when it cannot be written so that
// it reads back the same (a key without a value among them).
bool add_entry(std::string& s, const char* comment, const char* name, const char* value) {
  std::string line;
  if (!value || !key_line(name, value, &line)) return false;
  if (comment) s += comment;
  s += line;
  s += '\n';
  return true;
}

// Writes the keys of section name (the entries "name\t...").
bool add_keys(std::string& s, const dictionary* d, const char* name) {
  size_t len = strlen(name);
  for (int j = 0; j < d->size; j++) {
    const char* k = d->key[j];
    if (k && strncmp(k, name, len) == 0 && k[len] == '\t' && !add_entry(s, d->comment[j], k + len + 1, d->val[j])) {
      LOG_ERR("key [%s] of section [%s] cannot be written so that it reads back the same\n", k + len + 1, name);
      return false;
    }
  }
  return true;
}

int write_text(const dictionary* d, std::string& s) {
  // The keys before the first section come first to stay there, unless the
  // dictionary holds an empty section name for them ("[]").
  const bool empty_section = dictionary_find(d, "") >= 0;
  if (!empty_section && !add_keys(s, d, "")) return -1;
  int sections = 0;
  for (int i = 0; i < d->size; i++) {
    const char* name = d->key[i];
    if (!name || strchr(name, '\t')) continue;
    if (d->val[i] || !section_writable(name)) {
      LOG_ERR("section [%s] cannot be written so that it reads back the same\n", name);
      return -1;
    }
    if (d->comment[i]) {
      s += d->comment[i];
    } else if (sections > 0) {
      s += '\n';
    }
    s.append("[").append(name).append("]\n");
    if (!add_keys(s, d, name)) return -1;
    sections++;
  }
  if (d->trailer) {
    s += d->trailer;
  } else if (sections > 0) {
    s += '\n';
  }
  // A reader takes a mark at the start for the file's own.
  if (s.compare(0, 3, kBom) == 0) {
    LOG_ERR("the first name begins with a byte order mark and cannot be written\n");
    return -1;
  }
  // Whatever else changes on the way back (a key whose section entry is
  // missing, a comment that is not one) is refused here.
  if (!reads_back_same(d, s)) {
    LOG_ERR("the entries cannot be written so that they read back the same\n");
    return -1;
  }
  return 0;
}

}  // namespace

int ini_entry_writable(const char* section, const char* key, const char* value) {
  if (!section || !section_writable(section)) return 0;
  if (!key) return 1;
  if (!key[0] || strchr(key, '\t')) return 0;
  std::string line;
  return key_line(key, value ? value : "", &line) ? 1 : 0;
}

int ini_write_text(const dictionary* d, str_buf* out) {
  if (!d || !out) return -1;
  std::string s;
  if (write_text(d, s) != 0) return -1;
  return str_buf_add(out, s.data(), s.size());
}

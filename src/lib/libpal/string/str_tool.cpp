// Tests on texts: prefixes, suffixes, enclosing characters.
#include "libpal/string/str_tool.h"

#include <cstring>

namespace {
// Folds ASCII capitals only; every other byte compares as it is.
int fold(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch; }
}  // namespace

int str_begins_with(const char* text, const char* prefix) {
  if (!text || !prefix) return 0;
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

int str_ibegins_with(const char* text, const char* prefix) {
  if (!text || !prefix) return 0;
  for (size_t i = 0; prefix[i]; ++i) {
    const auto t = static_cast<unsigned char>(text[i]);
    // A terminator or a space in the text ends the comparison as a failure, so "ab cd" never
    // begins with "ab c".
    if (t == 0 || t == ' ' || fold(t) != fold(static_cast<unsigned char>(prefix[i]))) return 0;
  }
  return 1;
}

int str_ends_with(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  const size_t n = strlen(text), m = strlen(suffix);
  // For "file.txt" and ".txt", n is 8 and m is 4, so the comparison starts at offset 4.
  return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

int str_iends_with(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  const size_t n = strlen(text), m = strlen(suffix);
  if (n < m) return 0;
  const char* tail = text + n - m;
  for (size_t i = 0; i < m; ++i) {
    const auto t = static_cast<unsigned char>(tail[i]);
    if (t == ' ' || fold(t) != fold(static_cast<unsigned char>(suffix[i]))) return 0;
  }
  return 1;
}

int str_is_enclosed(const char* text, int first, int last) {
  if (!text) return 0;
  const size_t n = strlen(text);
  // n >= 2 keeps a lone character from serving as both ends, so a single '"' is not enclosed by
  // '"' and '"'.
  return n >= 2 && text[0] == static_cast<char>(first) && text[n - 1] == static_cast<char>(last);
}

int str_is_all_chr(const char* text, int c) {
  // An empty text gives 0, so a result of 1 always means at least one byte.
  if (!text || !*text) return 0;
  for (const char* p = text; *p; ++p)
    if (*p != static_cast<char>(c)) return 0;
  return 1;
}

// Trimming.
#include <cstring>

#include "libpal/string/str_tool.h"

bool str_is_space_chr(int ch) { return ch == ' ' || (ch >= 9 && ch <= 13); }
bool str_is_quote_chr(int ch) { return ch == '"' || ch == '\''; }

char* str_trim_imp(char* text, bool (*test)(int), int c) {
  if (!text) return text;
  auto strip = [&](unsigned char ch) { return ch < 128 && ((test && test(ch)) || ch == c); };
  size_t n = strlen(text);
  while (n > 0 && strip(static_cast<unsigned char>(text[n - 1]))) text[--n] = 0;
  size_t i = 0;
  while (i < n && strip(static_cast<unsigned char>(text[i]))) ++i;
  if (i) memmove(text, text + i, n - i + 1);
  return text;
}

char* str_trim(char* text) { return str_trim_imp(text, str_is_space_chr, 0); }

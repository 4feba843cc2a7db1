// Replacing substrings and characters.
#include "libpal/string/str_replace.h"

#include <cstring>

#include "libpal/env/malloc.h"

char* str_replace_imp(const char* text, const char* from, const char* to, size_t max, char* out,
                      size_t out_size) {
  if (!text) return nullptr;
  if (!from) from = "";
  if (!to) to = "";
  const size_t flen = strlen(from), tlen = strlen(to), len = strlen(text);
  size_t count = 0;
  // Matches are counted without overlap, resuming after each one, so "aaa" with "aa" gives 1. An
  // empty from counts none, so the text is copied as is. max 0 means no limit.
  if (flen)
    for (const char* p = strstr(text, from); p && (max == 0 || count < max); p = strstr(p + flen, from))
      ++count;
  // Example: "a-b-c" with "-" replaced by "--" gives 5 - 2 + 4 = 7 characters.
  const size_t res_len = len - count * flen + count * tlen;
  if (out) {
    // When out is given and too small, the result is null with nothing written. Otherwise a new
    // block of res_len + 1 bytes is returned, and the caller owns it.
    if (out_size < res_len + 1) return nullptr;
  } else if (!(out = static_cast<char*>(os_malloc(res_len + 1)))) {
    return nullptr;
  }
  char* w = out;
  const char* r = text;
  // The copy pass finds the same matches in the same way, resuming after each one.
  for (size_t i = 0; i < count; ++i) {
    const char* p = strstr(r, from);
    memcpy(w, r, static_cast<size_t>(p - r));
    w += p - r;
    memcpy(w, to, tlen);
    w += tlen;
    r = p + flen;
  }
  memcpy(w, r, len - static_cast<size_t>(r - text) + 1);
  return out;
}

char* str_replace_buf(const char* text, const char* from, const char* to, char* out, size_t out_size) {
  return str_replace_imp(text, from, to, 0, out, out_size);
}

char* str_replace_dup(const char* text, const char* from, const char* to) {
  return str_replace_imp(text, from, to, 0, nullptr, 0);
}

char* str_replace_chr_n(char* text, size_t count, char a, char b) {
  size_t done = 0;
  // count 0 replaces every a; a null text comes back as null.
  for (char* p = text; p && *p && (count == 0 || done < count); ++p)
    if (*p == a) {
      *p = b;
      ++done;
    }
  return text;
}

char* str_replace_chr(char* text, char a, char b) { return str_replace_chr_n(text, 0, a, b); }

wchar_t* str_wreplace_chr(wchar_t* text, wchar_t a, wchar_t b) {
  for (wchar_t* p = text; p && *p; ++p)
    if (*p == a) *p = b;
  return text;
}

char* str_set_last_chr(char* text, char c) {
  // A c of 0 shortens the text by one character.
  if (text && *text) text[strlen(text) - 1] = c;
  return text;
}

// Replacing substrings and characters.
#pragma once

#include <cstddef>

// Replaces the first max occurrences of `from` (all when max is 0), left to
// right and not overlapping, into `out` (out_size bytes), or into a new
// allocation when out is null. Null when out is too small or memory runs
// out. An empty `from` replaces nothing.
char* str_replace_imp(const char* text, const char* from, const char* to, size_t max, char* out,
                      size_t out_size);
char* str_replace_buf(const char* text, const char* from, const char* to, char* out, size_t out_size);
char* str_replace_dup(const char* text, const char* from, const char* to);

// In place; each returns the text.
char* str_replace_chr(char* text, char a, char b);
// The first count occurrences (all when count is 0).
char* str_replace_chr_n(char* text, size_t count, char a, char b);
wchar_t* str_wreplace_chr(wchar_t* text, wchar_t a, wchar_t b);
// The last character of a non-empty text becomes c (0 cuts it).
char* str_set_last_chr(char* text, char c);

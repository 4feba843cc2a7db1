// Trimming, cutting, searching and small copies on NUL-terminated texts.
//
// In-place functions return the text they were given. Case-insensitive
// comparisons fold ASCII letters only; trimming stops at a byte of 128 or
// more, so UTF-8 characters are never trimmed.
#pragma once

#include <cstddef>

bool str_is_space_chr(int ch);  // space and 9..13
bool str_is_quote_chr(int ch);  // '"' and '\''

// Strips from the end, then from the start, bytes for which `test` is true
// or that equal `c`.
char* str_trim_imp(char* text, bool (*test)(int), int c);
char* str_trim(char* text);

int str_ends_with(const char* text, const char* suffix);

// The first size-1 characters of `text` with CR and LF removed.
char* str_get_head(const char* text, char* out, size_t size);

// Character-class test of the number parsers.
#pragma once

enum : int {
  STR_CHR_ALPHA = 1,   // A-Z, a-z
  STR_CHR_DIGIT = 2,   // 0-9
  STR_CHR_XDIGIT = 4,  // 0-9, A-F, a-f
};

// 1 when every character of `text` is in one of the classes of `flags` (the
// empty text too), else 0. ASCII only: bytes above 127 belong to no class.
int str_is_chr_class(const char* text, int flags);

// Matching and replacing with POSIX extended regular expressions.
#pragma once

// 1 when the pattern matches anywhere in the text (newline-sensitive), else
// 0; a pattern that does not compile is logged and gives 0.
int regmatch_imp(const char* pattern, const char* text, int icase);
int str_regmatch(const char* text, const char* pattern);
int str_regimatch(const char* text, const char* pattern);
// A new text (os_free) with every match replaced, left to right, as
// `sed -E 's/pattern/replacement/g'` does with a literal replacement; null
// when the pattern does not compile or matching fails.
char* cns_reg(const char* text, const char* pattern, const char* replacement);

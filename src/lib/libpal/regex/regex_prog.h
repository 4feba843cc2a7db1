// A regular expression compiled once and matched many times (the rule
// filter's "match" operators), with a cost bound checked before compiling.
#pragma once

#include <cstddef>

struct regex_prog;

// glibc expands a counted repetition into copies of its subexpression, so
// nested counts multiply: "((a{1,100}){1,100}){1,100}" takes minutes and
// gigabytes to compile. "+" is two copies ("aa*"), so stacked pluses
// ("a++++++++++++++++") double the pattern each time too. A pattern with a
// count over 255, whose nested counts multiply past 1000, or that expands
// to more than 4000 copies of its atoms in all, is refused. 0, or -1 with
// the reason.
int regex_check_cost(const char* pattern, char* reason, size_t reason_size);
// Extended syntax, newline-sensitive; null with the reason when the pattern
// is refused or does not compile.
regex_prog* regex_prog_new(const char* pattern, int icase, char* reason, size_t reason_size);
// 1 when the pattern matches anywhere in the text, else 0.
int regex_prog_match(const regex_prog* prog, const char* text);
void regex_prog_free(regex_prog* prog);

// Variable expansion ("${HOME}/x", "$HOME/x", "%HOME%") through a getter
// callback, and glob matching against '|'-separated pattern lists.
#pragma once

#include <cstddef>

struct str_buf;

// Returns a new allocation (os_malloc) holding the variable's value, freed by
// the expander, or null when the variable is unknown.
using str_var_getter = char* (*)(const char* name, void* user);

// A copy of the environment variable, or null when it is not set.
char* str_var_dup_env(const char* name, void* user);
// "?*" for any name: turns a name template into a glob pattern.
char* str_var_dup_star(const char* name, void* user);

// Appends the variable's value to out; an unknown variable is logged (with
// the whole text) and appended as "${name}". 0, or -1 when memory runs out.
int str_var_get(const char* text, str_buf* out, str_var_getter getter, const char* name, void* user);

// ${NAME} and $NAME expanded; unknown variables stay as "${NAME}" and are
// logged. Returns a new allocation (os_free), never null unless memory runs
// out. The _buf forms copy the result into out (str_safecopy) and return out.
char* str_expand_vars_imp(const char* text, str_var_getter getter, void* user);
char* str_expand_env(const char* text);
char* str_expand_env_buf(const char* text, char* out, size_t size);
char* str_vars_to_glob(const char* text);
char* str_vars_to_glob_buf(const char* text, char* out, size_t size);

// %NAME% expanded; unknown ones stay as "%NAME%", "%%" gives nothing.
char* str_expand_pct_vars_imp(const char* text, str_var_getter getter, void* user);
char* str_expand_pct_env(const char* text);
char* str_expand_pct_env_buf(const char* text, char* out, size_t size);

// 1 when the whole text matches the pattern: '*', '?', "[a-c]", "[!x]"
// (the first class character is literal, so "[]]" holds ']'), '\' quotes the
// next character. ignore_case folds ASCII letters; debug logs why a match
// failed.
int pl_glob_match(const char* pattern, const char* text, int ignore_case, int debug);

// 1 when the text matches any pattern of a '|'-separated list.
int pl_glob_match_list(const char* text, const char* patterns, int ignore_case, int debug);
int pl_glob_match_any(const char* text, const char* patterns);
int pl_glob_imatch_any(const char* text, const char* patterns);
int pl_glob_match_any_dbg(const char* text, const char* patterns);
int pl_glob_imatch_any_dbg(const char* text, const char* patterns);

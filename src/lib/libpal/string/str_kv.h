// Short structured texts: typed value lists, substrings, booleans, tokens
// and fields, key=value lists, query strings and dotted versions.
//
// Lookups return -1 or null when nothing is found.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Typed value lists. `types` is a '|'-separated list of "u64", "x64", "u32",
// "x32", "int", "str" and (reading only) "estr". Reading takes one output
// pointer per type (followed, with `with_sizes`, by an int giving its
// size); "str"/"estr" outputs are new copies (in-place form: pointers into
// the text). Returns the fields stored, or -1 (fields stored stay stored).
int str_scanf_sep_val_imp(char* text, const char* seps, int inplace, int with_sizes, const char* types,
                          va_list ap);
int str_scanf_sep_val(const char* text, const char* seps, int with_sizes, const char* types, ...);
int str_scanf_sep_val_inplace(char* text, const char* seps, int with_sizes, const char* types, ...);
// Writes one argument per type joined by `sep`; values written, or -1.
int str_sprintf_sep_val_imp(char* out, size_t size, const char* sep, const char* types, va_list ap);
int str_sprintf_sep_val(char* out, size_t size, const char* sep, const char* types, ...);

// At most length characters from offset (cut to size - 1); "" past the end.
char* str_substr_buf(const char* srcstr, size_t offset, size_t length, char* out, size_t size);
// A new copy, or null when offset is at or past the end.
char* str_substr(const char* text, size_t offset, size_t length);
// The first size - 1 characters, cut at the last occurrence of c.
char* str_get_sep_max_substr_buf(const char* text, char c, char* out, size_t blen);

// 1 for true/t/yes/y/on/up/running/enabled/available, 0 for their
// opposites, -1 otherwise (any case).
int str_to_bool(const char* text);

// 0 when `word` equals one trimmed, non-empty item of the list.
int str_sep_list_find_trim(const char* list, const char* seps, const char* word);
// The n-th strtok_r token (text modified), or null; _dup works on a copy.
char* str_tok_nth(char* text, const char* seps, int n);
char* str_tok_nth_dup(const char* text, const char* seps, int n);
// The n-th field (empty fields count) into out, or null.
char* str_get_field_buf(const char* text, const char* seps, int n, char* out, size_t size);
// Field 0 into key, field 1 into val; 0 or -1.
int str_get_key_and_val(const char* text, const char* seps, char* key, size_t ksize, char* val, size_t vsize);
// New trimmed copies of a token of a line; null when there is none.
char* str_lines_get_col_by_key(const char* text, const char* seps, const char* key, int a, int b);
char* str_lines_get_col(const char* text, const char* marker, const char* seps, int a);

// key=value lists (items end at any of `seps`, key and value trimmed).
int str_get_sep_kv_val(const char* list, const char* seps, char kv, const char* key, char* out, size_t size);
int str_get_sep_kv_key(const char* list, const char* seps, char kv, const char* val, char* out, size_t size);
int str_get_kv_val(const char* list, const char* seps, const char* key, char* out, size_t size);
int str_get_line_kv_val(const char* text, const char* key, char* out, size_t size);
// Then strips an enclosing '...', "..." or [...] pair.
int str_get_kv_val_unquote(const char* list, const char* seps, char kv, const char* key, char* out,
                           size_t size);
int str_get_line_kv_val_unquote(const char* text, const char* key, char* out, size_t size);
// The text between the first '[' and the last ']' of the key's value.
int str_get_kv_bracket_val(const char* text, const char* key, char* out, size_t size);
// Query strings: key=value pairs joined by '&', values URL-escaped.
int str_get_query_val(const char* query, const char* key, char* out, size_t size);
int str_add_query_kv(char* query, size_t size, const char* key, const char* value);

enum { STR_KV_SET_ALWAYS = 1, STR_KV_SET_NOT_EXIST = 2, STR_KV_SET_EXIST = 3, STR_KV_DEL_EXIST = 4 };
// Rewrites the list in place by mode. Where the separators hold '&' (a URL
// query) the value is URL-escaped; elsewhere a value holding a separator is
// refused, and so is a key holding a separator or '='. 0 or -1.
int str_set_kv(char* list, size_t size, const char* sep, int mode, const char* key, const char* value);

// "a.b.c.d" as a<<48 | b<<32 | c<<16 | d; 0 for an invalid version (first
// part 0, a negative part, no parts or more than four).
uint64_t str_ver_to_u64(const char* text);
// 1, 0 or -1 as version a is higher, equal or lower.
int str_ver_cmp(const char* a, const char* b);

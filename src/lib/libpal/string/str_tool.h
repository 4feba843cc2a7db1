// Trimming, cutting, searching and small copies on NUL-terminated texts.
//
// In-place functions return the text they were given (null for a null text
// unless stated otherwise). Case-insensitive comparisons fold ASCII letters
// only; trimming stops at a byte of 128 or more, so UTF-8 characters are never
// trimmed. Searches take const texts and return pointers into them, as strstr
// does.
#pragma once

#include <cstddef>

// ---- Trimming and cutting, in place (str_wtool.cpp) ----

bool str_is_space_chr(int ch);  // space and 9..13
bool str_is_quote_chr(int ch);  // '"' and '\''

// Strips from the end, then from the start, bytes for which `test` is true
// or that equal `c`.
char* str_trim_imp(char* text, bool (*test)(int), int c);
char* str_trim(char* text);
char* str_trim_quotes(char* text);
char* str_trim_chr(char* text, int c);
// Strips trailing bytes that belong to `set`.
char* str_rtrim_set(char* text, const char* set);
// Trailing space, tab, vertical tab and form feed; CR and LF stay.
char* str_rtrim_blank(char* text);
char* str_rtrim_chr(char* text, int c);

// Remove every byte that belongs to `set`; str_del_chrs2 works one set
// character at a time (same result).
char* str_del_chrs(char* text, const char* set);
char* str_del_chrs2(char* text, const char* set);
char* str_del_chr(char* text, int c);
// Removes the last occurrence of c. `str` must not be null.
char* str_rdelchar(char* str, int c);
// Collapses every run of c into one c ("a//b" -> "a/b" for '/').
char* str_squeeze_chr(char* text, int c);
// Removes the first and the last character; 2 or fewer become empty.
char* str_strip_ends(char* text);
// str_strip_ends when str_is_enclosed(text, first, last).
char* str_strip_pair(char* text, int first, int last);
char* str_del_suffix(char* text, const char* suffix);
// Deletes up to n characters at offset; nothing when offset >= length.
char* str_del_range(char* text, size_t offset, size_t n);
// The same into out (size bytes, terminator included): the result is cut to
// fit. Returns out.
char* str_del_range_copy(char* out, size_t size, const char* text, size_t offset, size_t n);
// Deletes the first occurrence of sub; 1 when one was deleted, else 0.
int str_del_first_str(char* text, const char* sub);
char* str_reverse(char* text);
char* str_tolower(char* text);
char* str_toupper(char* text);
// Zeroes the text's bytes up to its terminator (for secrets); the compiler
// cannot drop the stores.
char* str_wipe(char* text);

// ---- Adding, bounded (str_wtool.cpp) ----

// Appends c unless the text already ends with it; when the text fills its
// buffer (length + 1 == size) its last character is replaced instead.
// Returns 0, or -1 (soft check) for a buffer below 2 bytes or a text with no
// terminator inside it.
int str_add_chr_not_exist_tail(char* text, size_t size, int c);
// Puts head in front of the text. Returns 0, STR_SAFE_OVERFLOW with the text
// emptied when the result does not fit, or -1 (null argument, no memory).
int str_add_head(char* text, size_t size, const char* head);

// ---- Tests (str_tool.cpp) ----

int str_begins_with(const char* text, const char* prefix);
// Case-insensitive; the text is compared only up to its first space, so a
// prefix holding a space never matches.
int str_ibegins_with(const char* text, const char* prefix);
int str_ends_with(const char* text, const char* suffix);
// Case-insensitive; a space in the compared tail gives 0.
int str_iends_with(const char* text, const char* suffix);
// 1 when the text has at least 2 characters, begins with first and ends
// with last.
int str_is_enclosed(const char* text, int first, int last);
// 1 when a non-empty text consists only of c.
int str_is_all_chr(const char* text, int c);

// ---- Searching (str_search.cpp) ----

// First occurrence without case. Null arguments stop the process.
char* str_istr(const char* pstr, const char* psubstr);
// Last occurrence. Null arguments stop the process.
char* str_rstr(const char* pstr, const char* psubstr);
// Looks at the first occurrence of word (without case when icase): returns it
// when it stands as a whole word (neighbours, where present, are not letters,
// digits or '_'), else null. *next gets the position after the occurrence's
// first character, or null when there was no occurrence.
char* str_find_word_imp(const char* text, const char* word, const char** next, int icase);
// The first whole-word occurrence (exact / without case), or null. An empty
// word is never found.
char* str_find_word(const char* text, const char* word);
char* str_ifind_word(const char* text, const char* word);
// The set is tried in its own order; the first of its characters that occurs
// anywhere in the text wins. Null when none occurs.
char* str_has_any_chr(const char* text, const char* set);
// The last byte of the text that belongs to the set, or null.
char* str_find_last_any_chr(const char* text, const char* set);
// The n-th occurrence of c (n from 1), or null.
char* str_chr_nth(const char* text, int c, int n);
int str_chr_count(const char* text, int c);
// Number of bytes of the text that belong to the set.
int str_count_chrs(const char* text, const char* set);
// 0 when word equals one item of a list of items separated by sep
// ("a|bb|ccc"), else -1.
int str_sep_list_find(const char* word, const char* list, int sep);
// Index of text within a double-NUL list ("a\0b\0\0"), or -1.
int str_zz_find(const char* list, const char* text);
// strsep with a whole separator text: returns the token at *cursor, cuts it
// at the next occurrence of sep and moves *cursor past it (null after the
// last token). Null when *cursor is null or sep is null or empty.
char* str_sep_str(char** cursor, const char* sep);
// The text after a leading UTF-8 byte order mark, else the text.
char* str_skip_utf8_bom(const char* text);
// The first space, byte 9..13 or the terminator of the text.
char* str_skip_nonblank(const char* text);

// ---- Copies (str_copy.cpp) ----

// The first size-1 characters of `text` with CR and LF removed.
char* str_get_head(const char* text, char* out, size_t size);
// Copies the text before the first byte of `delims` into out and returns the
// position of that byte (or of the terminator). When the token does not fit,
// logs, empties out and returns null.
char* str_ctok(const char* text, const char* delims, char* out, size_t size);
// n bytes and a terminator into out; n >= size is logged and cut to size-1.
char* str_copy_from_mem(char* out, size_t size, const void* bytes, size_t n);
// New allocations (os_free): a followed by b (null b: a copy of a; null a:
// null); text followed by c (null for a null text or c == 0); the text with
// every line end (LF, CR or CR LF) made CR LF.
char* str_concat_dup(const char* a, const char* b);
char* str_add_chr_dup(const char* text, int c);
char* str_lf_to_crlf_dup(const char* text);
// In place: splits the text at any byte of seps (empty pieces dropped) and
// joins the pieces with the whole seps text, cut at the old length. Null
// when memory for the work copy runs out (the text is left as it was).
char* str_rejoin(char* text, const char* seps);
// Logs every offset (over strlen(a)) where a and b differ; b is at least as
// long as a. Returns 0.
int str_cmp_show_dbg(const char* a, const char* b);

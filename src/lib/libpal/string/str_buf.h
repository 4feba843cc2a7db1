// Growable text buffer, always NUL-terminated and zeroed beyond its text.
//
// Every block the buffer lets go of (on growth, replace, clear and free) is
// wiped first, so a buffer may assemble key material; str_buf_free_wipe
// also wipes what is still stored.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct str_buf {
  char* data;
  uint32_t len;  // text length
  uint32_t cap;  // bytes allocated
};

// A buffer of 4096 zeroed bytes, or null.
str_buf* str_buf_new();
void str_buf_free(str_buf* b);
void str_buf_free_wipe(str_buf* b);
// Hands the text over (caller frees with os_free) and frees the record;
// null when the text is empty. The _dup form gives "" then instead.
char* str_buf_detach(str_buf* b);
char* str_buf_detach_dup(str_buf* b);
void str_buf_clear(str_buf* b);
// The text, or null while it is empty.
char* str_buf_get(const str_buf* b);

// 0, or -1 when memory runs out (the buffer unchanged).
int str_buf_add(str_buf* b, const void* bytes, size_t n);
int str_buf_add_str(str_buf* b, const char* text);
int str_buf_add_chr(str_buf* b, char c);
// Appends c unless the text already ends with it.
int str_buf_add_chr_not_exist_tail(str_buf* b, char c);
// Characters appended, or the formatter's result of 0 or less (nothing
// appended); -1 when memory runs out.
int str_buf_vprintf(str_buf* b, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int str_buf_printf(str_buf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Replaces every occurrence of `from` by `to`; 0 or -1.
int str_buf_replace(str_buf* b, const char* from, const char* to);
void str_buf_del_last_chr(str_buf* b);
// Removes the last n characters (all when there are fewer).
void str_buf_del_tail(str_buf* b, size_t n);

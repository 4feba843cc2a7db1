// Bounded copy, append and formatting into fixed, caller-owned buffers.
//
// `size` is the buffer's size in bytes, terminator included; nothing is ever
// written past it. Each operation comes in two behaviours on overflow:
//  - reporting (str_safecopy, str_safecat, str_sprintf_s, strcat_printf, ...):
//    the destination is emptied, the overflow is logged at debug level with
//    the sizes (never any of the source: it may be a password, a key or a
//    word a user typed), errno becomes ERANGE and the result is 34
//    (formatting: the snprintf convention, the length that was needed);
//  - truncating (the _trunc and ...2 forms): the text is cut to fit.
//
// str_safecopy_secret / str_safecat_secret, for secrets (keys, passwords,
// URLs that carry credentials), report as the reporting forms do.
//
// Null destinations, zero sizes and null sources are contract violations that
// stop the process; callers never pass them from outside input.
#pragma once

#include <cstdarg>
#include <cstddef>

constexpr int STR_SAFE_OVERFLOW = 34;

// count -1: the whole NUL-terminated source; otherwise exactly count bytes.
int str_safecopy_imp(char* dest, size_t size, const char* src, long count, int report);
int str_safecopy(char* dest, size_t size, const char* src);
int str_safecopy_trunc(char* dest, size_t size, const char* src);
int str_safencopy(char* dest, size_t size, const char* src, long count);
// Truncating copy; returns the length of the text now in dest (note the order).
int str_safecopy_len(char* dest, const char* src, size_t size);
int str_safecopy_secret(char* dest, size_t size, const char* src);

int str_safecat_imp(char* dest, size_t size, const char* src, long count, int report);
int str_safecat(char* dest, size_t size, const char* src);
int str_safecat_trunc(char* dest, size_t size, const char* src);
int str_safencat(char* dest, size_t size, const char* src, long count);
int str_safecat_chr(char* dest, size_t size, char c);
int str_safecat_secret(char* dest, size_t size, const char* src);

int str_vsprintf_s_imp(char* buf, size_t size, const char* fmt, va_list ap, int report)
    __attribute__((format(printf, 3, 0)));
int str_vsprintf_s(char* buf, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int str_vsprintf_s2(char* buf, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int str_sprintf_s(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int str_sprintf_s2(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Appends formatted text; returns the new total length, or -1 (the text that
// was there before stays).
int strcat_vprintf(char* buf, size_t size, const char* fmt, va_list ap, int report)
    __attribute__((format(printf, 3, 0)));
int strcat_printf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int strcat_printf2(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Percent-encoding of URIs and URL arguments, C backslash escapes, and JSON
// and CSV field escaping.
//
// Encoders that take (out, size) build into the caller buffer; their _imp
// bodies accept a null out and then return the size needed (terminator
// included). Decoded output is never longer than its input.
#pragma once

#include <cstddef>

// Percent-encoding classes: which bytes a row writes as "%XX". All rows
// encode 0..31 and 127..255. Row 0: also space # % ?. Row 1 (URL arguments):
// space # % & + ; = ?. Row 2: every printable except letters, digits and
// "-._~". Row 3: space " # % '.
enum : int { STR_URI_ROW_PATH = 0, STR_URI_ROW_ARGS = 1, STR_URI_ROW_STRICT = 2, STR_URI_ROW_QUOTE = 3 };

// Size needed (length + 2 per encoded byte + 1), or with out the encoding and
// a terminator written (same return).
size_t str_escape_uri_imp(char* out, const char* data, size_t length, int row);
// 0, or -1 (soft check) when out is too small; out is emptied first.
int str_escape_url_args(const char* text, char* out, size_t size);
char* str_escape_url_args_dup(const char* text);

// "%XX" decoding; out must hold strlen(text) + 1 bytes (soft check, -1).
// Mode 2 (URL arguments) decodes everything; mode 1 (URIs) ends at the first
// '?' (a decoded "%3F" included, written); mode 4 also ends at '?' but writes
// decoded bytes below 38 or above 126 back as their three characters. A
// broken sequence is dropped; the output is always terminated.
enum : int { STR_UNESC_URI = 1, STR_UNESC_ARGS = 2, STR_UNESC_REESCAPE = 4 };
void str_unescape_uri_imp(const char* text, char* out, int mode);
int str_unescape_url_args(const char* text, char* out, size_t size);
int str_unescape_uri(const char* text, char* out, size_t size);
// Why the decoding of a URL argument would not give the value as typed (a
// '%' that does not start two hexadecimal digits, or a "%00" that would cut
// it short), or null when it would. The reasons never quote the text.
const char* str_url_arg_fault(const char* text);

// Backslash escaping of control characters (NUL \0, 8 \b, 9 \t, 10 \n,
// 12 \f, 13 \r, others a backslash and the byte itself) and of '\'. A
// result that does not fit is reported and leaves out empty. out must not be
// null; a null or empty text gives "".
size_t str_escape_tab_imp(const char* text, size_t length, char* out, size_t size);
char* str_escape_tab_buf(const char* text, char* out, size_t size);
char* str_escape_tab_ndup(const char* text, size_t length);
char* str_escape_tab_dup(const char* text);
// A double-NUL list escaped with its separators and final pair of NULs
// ("a\0b\0\0"), its end looked for within max bytes; an empty list, or one
// whose end is not found (logged), gives "\0\0".
char* str_escape_tab_zz_buf(const char* list, int max, char* out, size_t size);

// The next character of a C-escaped text (\" \' \? \\ \a \b \e \f \n \r \t
// \v, octal up to three digits, \x \u \U with any number of hex digits;
// callers keep the low byte), advancing *cursor; -1 at the terminator. An
// unknown escape is logged and gives the character itself.
int str_unescape_get_chr(const char** cursor);
// Decodes into out; *length_out (optional) gets the decoded length + 1. A
// null text or an out too small (logged) gives "" and length 1.
char* str_unescape_cstr_buf(const char* text, char* out, size_t size, int* length_out);
// A new allocation, or null when the result is empty.
char* str_unescape_cstr_dup(const char* text, int* length_out);
char* str_unescape_cstr_inplace(char* text, int* length_out);
// str_unescape_cstr_dup, then an enclosing pair of double quotes removed.
char* str_unescape_cstr_unquote_dup(const char* text);

// JSON string escaping: '"' and '\' get a backslash; \b \t \n \f \r;
// other control characters "\u00XX" (upper-case); other bytes as they are.
size_t str_escape_json_imp(const char* text, size_t length, char* out, size_t size);
char* str_escape_json(const char* text, char* out, size_t size);
char* str_escape_json_dup(const char* text);

// A CSV field: the JSON escaping, enclosed in double quotes when the text
// holds ',' and does not already begin with '"'. out must hold the escaped
// size + 2 (soft check, out emptied).
char* str_escape_csv_imp(const char* text, char* out, size_t size);
char* str_escape_csv(const char* text, char* out, size_t size);
char* str_escape_csv_dup(const char* text);

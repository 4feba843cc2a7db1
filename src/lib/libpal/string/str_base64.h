// Base64 in the standard alphabet ('=' padding) and the URL-safe one
// ("-_", ',' padding). The decoder reads both.
//
// Inputs are often credentials (proxy and HTTP authorisation): failures log
// lengths, never the text.
#pragma once

#include <cstddef>

// Text length plus terminator for n input bytes.
#define PL_BASE64_ENCODE_LEN(n) (((n) + 2) / 3 * 4 + 1)

enum : int { STR_BASE64_STD = 0, STR_BASE64_URL = 1 };

// Encodes n bytes into out (at least PL_BASE64_ENCODE_LEN(n) bytes), padded
// and terminated. Returns the text length, or -1 (soft check).
int str_base64_encode_imp(const void* data, size_t n, char* out, size_t size, int alphabet);
int str_base64_encode(const void* data, size_t n, char* out, size_t size);
int str_base64_encode_url(const void* data, size_t n, char* out, size_t size);
// New zeroed allocations of PL_BASE64_ENCODE_LEN(n) bytes, or null.
char* str_base64_encode_dup(const void* data, size_t n);
char* str_base64_encode_url_dup(const void* data, size_t n);

// Encode a text together with its terminating NUL, so that decoding gives
// the terminated text back. Return out (empty on failure).
char* str_base64_encode_buf_imp(const char* text, char* out, size_t size, int alphabet);
char* str_base64_encode_buf(const char* text, char* out, size_t size);
char* str_base64_encode_url_buf(const char* text, char* out, size_t size);
// Standard encoding of the text's characters (no terminator): 0, or 34 when
// out is too small (out emptied).
int str_base64_encode_str(const char* text, char* out, size_t size);

// Decodes until the end of the text, ',' or '='. Returns the byte count, or
// -1 for a character outside both alphabets (logged) or an out too small.
int str_base64_decode(const char* text, void* out, size_t size);
// 1 when str_base64_decode takes every character of the text (nothing
// logged), else 0.
int str_base64_is_valid(const char* text);
// A new allocation with the bytes and their count in *length_out, or null.
void* str_base64_decode_alloc(const char* text, size_t* length_out);
// out emptied, then decoded (no terminator added beyond the data's own).
char* str_base64_decode_buf(const char* text, char* out, size_t size);

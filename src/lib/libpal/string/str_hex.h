// Hexadecimal texts and bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// 0..15, or 255 for a character that is not a hexadecimal digit.
unsigned str_hex_val(int c);
// 256 digit values (-1 for non-digits).
const int8_t* str_hex_val_tab();

// n bytes (n = -1: a NUL-terminated text) as lower-case hex and a NUL.
// Returns 2n; with a null out the size needed (2n + 1); -1 when too small.
int str_bin_encode_hex(const void* bytes, long n, char* out, size_t size);
char* str_bin_encode_hex_dup(const void* bytes, long n);
char* str_hex_encode_str_dup(const char* text);
// 1, or 0 with out emptied when size < 2n + 1.
int str_bin_to_hex(const void* bytes, size_t n, char* out, size_t size);

// Decodes digit pairs of either case (a NUL after them with terminate).
// Returns the bytes decoded; with a null out the size needed; -1 for an odd
// length, a small out or a non-digit (bytes before it are written).
int str_hex_decode_bin(const char* text, int terminate, void* out, size_t size);
// New allocations (with a NUL after the bytes), or null; *len gets the
// byte count. The _blank form first removes blanks, CR and LF in place.
uint8_t* str_hex_decode_bin_dup(const char* text, int* len);
uint8_t* str_hex_decode_blank_dup(char* text, int* len);
char* str_hex_decode_str_dup(const char* text);
// Decodes to characters; null for an odd or empty result. Unless keep, each
// pair of characters is swapped and all must be decimal digits.
char* str_hex_decode_swapped_digits(const char* text, int keep);
// Pairs, each optionally followed by `sep`, into out (strlen(text) / 2
// bytes at most). 0, or 1 for a malformed text.
int str_hex_sep_decode(const char* text, char sep, uint8_t* out);
// Pattern of digit pairs and '?' wildcards: bytes and mask characters ('_'
// for a byte, '?' for a wildcard). Count, or -1; null outs: count only.
int str_hex_mask_decode(const char* pattern, uint8_t* bytes, char* mask);
// Allocates both outputs (the mask NUL-terminated); count or -1.
int str_hex_mask_decode_dup(const char* pattern, uint8_t** bytes, int* len, char** mask);
// Skips '_', ' ', '-', '.', ':' between bytes; bytes decoded or -1.
int str_hex_loose_decode(const char* text, size_t length, uint8_t* out, size_t size);
// Decodes pairs while digits last and out has room; *count gets the bytes.
// 1: all decoded; 0: one odd digit left over; otherwise the negated number
// of characters not decoded (a bad character or a full out).
int str_hex_decode_n(const char* text, size_t length, uint8_t* out, size_t size, size_t* count);

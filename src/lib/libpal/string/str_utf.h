// UTF-8 / UTF-16 conversion with an iconv-shaped converter, and thin
// wrappers for whole NUL-terminated texts.
//
// Encodings of str_utf_convert, by number:
//   0 UTF-16BE, 1 UTF-16LE, 2/3 32-bit big-endian (input only),
//   4 32-bit host order, 5 UTF-8, 6 ASCII in / 16-bit BE units out.
// A 16-bit text is an array of uint16_t units ended by a zero unit; the
// wrappers treat its memory as UTF-16LE.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
  STR_UTF16BE = 0,
  STR_UTF16LE = 1,
  STR_UTF32BE = 2,
  STR_UTF32BE2 = 3,
  STR_UTF32 = 4,
  STR_UTF8 = 5,
  STR_ASCII = 6,
};

// Converts character by character from *in (*in_left bytes) to *out
// (*out_left bytes), advancing both cursors and decreasing both counts.
// Returns the number of bytes produced, or -1 with errno: EINVAL (input ends
// inside a character), EILSEQ (invalid input), E2BIG (output full), EBADF
// (unsupported target). On error the cursors stand at the failing character.
// A null `out` (or *out) writes nothing and returns the size the output
// would take. A null `in`, *in or no input bytes give 0.
long str_utf_convert(int src, int dst, const char** in, size_t* in_left, char** out, size_t* out_left);

// The valid UTF-8 character at p (left bytes): its length 1..4 and its code
// point in *cp (optional), or 0 when no valid character starts there (an
// invalid or cut sequence).
size_t utf8_get_char(const char* p, size_t left, uint32_t* cp);

// Stores a 16-bit unit: big-endian for an even target, little-endian for odd.
void utf16_put(char* out, uint16_t unit, int target);
// Encodes one code point as UTF-8 (1..4 bytes; above 0x10FFFF: '?'). With a
// null out only the length is returned.
int utf8_put_char(char* out, uint32_t cp);

size_t str_wlen(const uint16_t* text16);
uint16_t* str_wcpy(uint16_t* out16, const uint16_t* text16);
uint16_t* str_wcat(uint16_t* out16, const uint16_t* text16);

// UTF-16LE text -> UTF-8. Null when the text is invalid or out too small.
char* str_utf16_to_utf8(const uint16_t* text16, char* out, size_t size);
// As above, but always returns out (left empty on failure).
char* str_utf16_to_utf8_buf(const uint16_t* text16, char* out, size_t size);
// The UTF-8 size needed, terminator included, or -1.
long str_utf16_to_utf8_len(const uint16_t* text16);
// With out: converts within *size. Without: stores the size needed in *size.
// 1 on success, 0 on failure or a null size.
int str_utf16_to_utf8_size(char* out, size_t* size, const uint16_t* text16);

// UTF-8 text -> UTF-16LE; `size` in bytes.
uint16_t* str_utf8_to_utf16(const char* text, uint16_t* out16, size_t size);
uint16_t* str_utf8_to_utf16_buf(const char* text, uint16_t* out16, size_t size);
// The UTF-16LE size needed in bytes, zero unit included, or -1.
long str_utf8_to_utf16_len(const char* text);

// Code-page conversion: there are no code-page tables, so always null.
char* str_iconv_to_utf8(int code_page, const char* text);

// The converter behind every UTF-8 / UTF-16 text the system shows.
#include "libpal/string/str_utf.h"

#include <cerrno>
#include <cstring>

#include "libpal/os/os_assert.h"

namespace {

// One decoded character: its code point and the number of input bytes it took, or, when len is 0,
// the errno value in err.
struct decoded {
  uint32_t cp;
  size_t len;  // bytes consumed; 0 means error `err`
  int err;
};

// A zero len is what str_utf_convert tests to stop and report err.
decoded fail(int err) { return {0, 0, err}; }

// Reads one 16-bit unit: an even encoding number (STR_UTF16BE) takes the first byte as high, an
// odd one (STR_UTF16LE) the second.
uint16_t get16(const unsigned char* p, int enc) {
  return enc % 2 == 0 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

// A high surrogate must be followed by a low one; lone halves are invalid,
// so that every valid text, astral characters included, survives a round trip.
decoded decode_utf16(const unsigned char* p, size_t left, int enc) {
  // A unit cut after one byte is EINVAL, the code for input that ends inside a character.
  if (left < 2) return fail(EINVAL);
  const uint16_t u = get16(p, enc);
  // A low surrogate with no high one before it is rejected.
  if (u >= 0xDC00 && u <= 0xDFFF) return fail(EILSEQ);
  if (u < 0xD800 || u > 0xDBFF) return {u, 2, 0};
  if (left < 4) return fail(EINVAL);
  const uint16_t lo = get16(p + 2, enc);
  if (lo < 0xDC00 || lo > 0xDFFF) return fail(EILSEQ);
  // Joins the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  return {0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00), 4, 0};
}

decoded decode_utf32(const unsigned char* p, size_t left, int enc) {
  if (left < 4) return fail(EINVAL);
  uint32_t c;
  // STR_UTF32 is host order, so its bytes are copied as they stand; the other two 32-bit numbers
  // are read big-endian.
  if (enc == STR_UTF32) {
    memcpy(&c, p, 4);
  } else {
    c = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  }
  // Surrogate values and anything past 0x10FFFF are not characters.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return fail(EILSEQ);
  return {c, 4, 0};
}

decoded decode_utf8(const unsigned char* p, size_t left) {
  const unsigned char b = p[0];
  if (b < 0x80) return {b, 1, 0};
  size_t n;
  uint32_t c;
  // The lead byte sets the length n and keeps its payload bits; a continuation byte is not a lead
  // and falls to EILSEQ.
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07;
  } else {
    return fail(EILSEQ);
  }
  // The length is checked before any later byte is read, so the checks below may look at p[1].
  if (left < n) return fail(EINVAL);
  // These reject overlong forms (C0, C1, E0 below A0, F0 below 90) and, for ED with A0 or more,
  // the UTF-16 surrogate range.
  if (b == 0xC0 || b == 0xC1) return fail(EILSEQ);
  if (b == 0xE0 && p[1] < 0xA0) return fail(EILSEQ);
  if (b == 0xF0 && p[1] < 0x90) return fail(EILSEQ);
  if (b == 0xED && p[1] >= 0xA0) return fail(EILSEQ);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return fail(EILSEQ);
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, then 0x82, then 0x20AC.
    c = c << 6 | (p[i] & 0x3F);
  }
  // Leads F5 to F7, and F4 followed by 90 or more, pass the byte checks and are caught by the
  // range test; U+FFFE and U+FFFF are refused as well.
  if (c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF) return fail(EILSEQ);
  return {c, n, 0};
}

decoded decode(int enc, const unsigned char* p, size_t left) {
  switch (enc) {
    case STR_UTF16BE:
    case STR_UTF16LE:
      return decode_utf16(p, left, enc);
    case STR_UTF32BE:
    case STR_UTF32BE2:
    case STR_UTF32:
      return decode_utf32(p, left, enc);
    case STR_UTF8:
      return decode_utf8(p, left);
    case STR_ASCII:
      // ASCII input accepts only bytes 0 to 127.
      if (p[0] > 127) return fail(EILSEQ);
      return {p[0], 1, 0};
    default:
      // No caller passes an unknown source; treat it as ASCII that must not
      // meet a byte above 127.
      OS_ASSERT(p[0] <= 127);
      return {p[0], 1, 0};
  }
}

// Bytes the character takes in `enc`; writes them when out is non-null.
size_t encode(int enc, uint32_t c, char* out) {
  switch (enc) {
    case STR_UTF16BE:
    case STR_UTF16LE:
      // A character up to 0xFFFF is one unit; above that it is split into a high and a low
      // surrogate, the reverse of decode_utf16.
      if (c <= 0xFFFF) {
        if (out) utf16_put(out, static_cast<uint16_t>(c), enc);
        return 2;
      }
      if (out) {
        utf16_put(out, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)), enc);
        utf16_put(out + 2, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)), enc);
      }
      return 4;
    case STR_UTF32:
      if (out) memcpy(out, &c, 4);
      return 4;
    case STR_UTF8:
      // With a null out, utf8_put_char returns the length only, so sizing and writing share this
      // path.
      return static_cast<size_t>(utf8_put_char(out, c));
    default:  // STR_ASCII: 16-bit big-endian units
      // A character above 127 becomes U+FFFD here.
      if (out) utf16_put(out, static_cast<uint16_t>(c > 127 ? 0xFFFD : c), STR_UTF16BE);
      return 2;
  }
}

}  // namespace

size_t utf8_get_char(const char* p, size_t left, uint32_t* cp) {
  if (!p || left == 0) return 0;
  const decoded d = decode_utf8(reinterpret_cast<const unsigned char*>(p), left);
  // *cp is set only on success and only when it is given.
  if (d.len && cp) *cp = d.cp;
  return d.len;
}

void utf16_put(char* out, uint16_t unit, int target) {
  const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
  // Same rule as get16: an even target number stores big-endian.
  if (target % 2 == 0) {
    out[0] = hi, out[1] = lo;
  } else {
    out[0] = lo, out[1] = hi;
  }
}

int utf8_put_char(char* out, uint32_t c) {
  unsigned char b[4];
  int n;
  // Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
  if (c < 0x80) {
    b[0] = static_cast<unsigned char>(c), n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<unsigned char>(0xC0 | c >> 6), b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c <= 0xFFFF) {
    b[0] = static_cast<unsigned char>(0xE0 | c >> 12);
    b[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 3;
  } else if (c <= 0x10FFFF) {
    b[0] = static_cast<unsigned char>(0xF0 | c >> 18);
    b[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 4;
  } else {
    b[0] = '?', n = 1;
  }
  // The bytes are built in a local array, so a null out still yields the length.
  if (out) memcpy(out, b, static_cast<size_t>(n));
  return n;
}

long str_utf_convert(int src, int dst, const char** in, size_t* in_left, char** out, size_t* out_left) {
  if (!in || !*in || !in_left || *in_left == 0) return 0;
  // Only the 16-bit encodings, host-order 32-bit, UTF-8 and STR_ASCII are valid targets; the
  // big-endian 32-bit numbers are input only.
  if (dst == STR_UTF32BE || dst == STR_UTF32BE2 || dst < 0 || dst > STR_ASCII) {
    errno = EBADF;
    return -1;
  }
  // With no output buffer nothing is written and out_left is never read, so measuring needs no
  // size.
  const bool count_only = !out || !*out;
  long total = 0;
  while (*in_left > 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(*in);
    // *in_left is above 0 here, so each decoder may read p[0].
    const decoded d = decode(src, p, *in_left);
    if (d.len == 0) {
      errno = d.err;
      return -1;
    }
    // The size is taken first, so a character that does not fit is never half-written; on any
    // error both cursors still stand at that character, because they move only after it is stored.
    const size_t need = encode(dst, d.cp, nullptr);
    if (!count_only) {
      if (!out_left || *out_left < need) {
        errno = E2BIG;
        return -1;
      }
      encode(dst, d.cp, *out);
      *out += need;
      *out_left -= need;
    }
    *in += d.len;
    *in_left -= d.len;
    total += static_cast<long>(need);
  }
  return total;
}

// Counts units up to, but not including, the zero unit; the text must not be null.
size_t str_wlen(const uint16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

uint16_t* str_wcpy(uint16_t* out16, const uint16_t* text16) {
  // The zero unit is copied too; memmove lets source and destination overlap.
  memmove(out16, text16, (str_wlen(text16) + 1) * sizeof(uint16_t));
  return out16;
}

uint16_t* str_wcat(uint16_t* out16, const uint16_t* text16) {
  // out16 must have room for both texts and one zero unit.
  str_wcpy(out16 + str_wlen(out16), text16);
  return out16;
}

namespace {

// Converts a whole terminated text; out null only measures. Returns the
// output size or -1.
long convert_text(int src, int dst, const void* text, size_t in_bytes, void* out, size_t size) {
  // Local cursors leave the caller's pointers where they are; a null out is passed on as null, so
  // str_utf_convert only measures.
  const char* ip = static_cast<const char*>(text);
  char* op = static_cast<char*>(out);
  size_t il = in_bytes, ol = size;
  return str_utf_convert(src, dst, &ip, &il, out ? &op : nullptr, &ol);
}

// The byte count includes the zero unit, so the output gets a terminator too.
size_t utf16_bytes(const uint16_t* t) { return (str_wlen(t) + 1) * 2; }

}  // namespace

char* str_utf16_to_utf8(const uint16_t* text16, char* out, size_t size) {
  if (!text16 || !out) return nullptr;
  return convert_text(STR_UTF16LE, STR_UTF8, text16, utf16_bytes(text16), out, size) < 0 ? nullptr : out;
}

char* str_utf16_to_utf8_buf(const uint16_t* text16, char* out, size_t size) {
  // With size 0 nothing is written, not even a terminator.
  if (size == 0) return out;
  out[0] = 0;
  // A failed conversion may have written part of the text; clearing the first byte leaves out
  // empty.
  if (!str_utf16_to_utf8(text16, out, size)) out[0] = 0;
  return out;
}

long str_utf16_to_utf8_len(const uint16_t* text16) {
  if (!text16) return -1;
  return convert_text(STR_UTF16LE, STR_UTF8, text16, utf16_bytes(text16), nullptr, 0);
}

int str_utf16_to_utf8_size(char* out, size_t* size, const uint16_t* text16) {
  if (!size || !text16) return 0;
  // With out, *size is only read as the buffer size and is left unchanged.
  if (out) return str_utf16_to_utf8(text16, out, *size) ? 1 : 0;
  // Without out, the needed size (terminator included) is stored; a negative result means the text
  // is invalid.
  const long n = str_utf16_to_utf8_len(text16);
  if (n < 0) return 0;
  *size = static_cast<size_t>(n);
  return 1;
}

uint16_t* str_utf8_to_utf16(const char* text, uint16_t* out16, size_t size) {
  if (!text || !out16) return nullptr;
  // The strlen + 1 bytes carry the terminator through the converter, so the output ends in a zero
  // unit.
  return convert_text(STR_UTF8, STR_UTF16LE, text, strlen(text) + 1, out16, size) < 0 ? nullptr : out16;
}

uint16_t* str_utf8_to_utf16_buf(const char* text, uint16_t* out16, size_t size) {
  // Below two bytes there is no room even for a zero unit, so out16 is returned untouched.
  if (size < 2) return out16;
  out16[0] = 0;
  if (!str_utf8_to_utf16(text, out16, size)) out16[0] = 0;
  return out16;
}

long str_utf8_to_utf16_len(const char* text) {
  if (!text) return -1;
  return convert_text(STR_UTF8, STR_UTF16LE, text, strlen(text) + 1, nullptr, 0);
}

char* str_iconv_to_utf8(int code_page, const char* text) {
  (void)code_page;
  (void)text;
  return nullptr;
}

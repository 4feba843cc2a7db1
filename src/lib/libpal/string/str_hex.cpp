// Hexadecimal texts and bytes.
#include "libpal/string/str_hex.h"

#include <array>
#include <cstring>
#include <utility>

#include "libpal/env/malloc.h"

namespace {

// Indexed by a 4-bit value, so nibble 11 gives 'b'; encoding therefore writes lower case only.
const char kDigits[] = "0123456789abcdef";

// True for 0-9, a-f and A-F, because str_hex_val gives 255 for every other character.
bool is_hex(int c) { return str_hex_val(c) < 16; }

}  // namespace

// Maps one digit of either case to its value, so 'C' gives 12. Any other character, including NUL
// and negative values, falls through to 255.
unsigned str_hex_val(int c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 255;
}

// Each entry holds the digit value or -1, and the table is indexed by an unsigned byte. The loose
// and length-limited decoders therefore cast each char to uint8_t before looking it up.
const int8_t* str_hex_val_tab() {
  // Built once, on first use (a function-local static: safe across threads).
  static const std::array<int8_t, 256> tab = [] {
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = is_hex(c) ? static_cast<int8_t>(str_hex_val(c)) : -1;
    return t;
  }();
  return tab.data();
}

// A negative n measures the text with strlen instead of using a count. The length limit keeps 2 *
// len + 1 within an int: 3 bytes need 7 characters and return 6.
int str_bin_encode_hex(const void* bytes, long n, char* out, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  const size_t len = n < 0 ? strlen(static_cast<const char*>(bytes)) : static_cast<size_t>(n);
  if (len > (INT32_MAX - 1) / 2) return -1;
  if (!out) return static_cast<int>(2 * len + 1);
  if (size < 2 * len + 1) return -1;
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  out[2 * len] = 0;
  return static_cast<int>(2 * len);
}

// Makes a sizing call with a null out, then encodes into a buffer of exactly that size. Null means
// an oversized input or a failed allocation.
char* str_bin_encode_hex_dup(const void* bytes, long n) {
  const int need = str_bin_encode_hex(bytes, n, nullptr, 0);
  if (need < 0) return nullptr;
  auto* out = static_cast<char*>(os_malloc(static_cast<size_t>(need)));
  if (out) str_bin_encode_hex(bytes, n, out, static_cast<size_t>(need));
  return out;
}

char* str_hex_encode_str_dup(const char* text) { return str_bin_encode_hex_dup(text, -1); }

// On a short or oversized request, out is still left as an empty text whenever size is non-zero.
// Success returns 1, not a length.
int str_bin_to_hex(const void* bytes, size_t n, char* out, size_t size) {
  if (n > (INT32_MAX - 1) / 2 || size < 2 * n + 1) {
    if (size) out[0] = 0;
    return 0;
  }
  str_bin_encode_hex(bytes, static_cast<long>(n), out, size);
  return 1;
}

// The whole text must be digit pairs: "0aFf" gives 0x0a 0xff and returns 2, and with terminate it
// needs size 3. A bad digit returns -1 after the earlier bytes are written.
int str_hex_decode_bin(const char* text, int terminate, void* out, size_t size) {
  const size_t len = strlen(text);
  if (len % 2 || len / 2 >= INT32_MAX) return -1;
  const size_t need = len / 2 + (terminate ? 1 : 0);
  if (!out) return static_cast<int>(need);
  if (size < need) return -1;
  auto* o = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < len / 2; ++i) {
    const unsigned hi = str_hex_val(text[2 * i]), lo = str_hex_val(text[2 * i + 1]);
    if (hi > 15 || lo > 15) return -1;
    o[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (terminate) o[len / 2] = 0;
  return static_cast<int>(len / 2);
}

// The sizing pass counts digits without checking them, so the second call can still fail on a
// non-digit; the buffer is freed then.
uint8_t* str_hex_decode_bin_dup(const char* text, int* len) {
  const int need = str_hex_decode_bin(text, 1, nullptr, 0);
  if (need < 0) return nullptr;
  auto* out = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(need)));
  if (!out) return nullptr;
  const int n = str_hex_decode_bin(text, 1, out, static_cast<size_t>(need));
  if (n < 0) {
    os_free(out);
    return nullptr;
  }
  if (len) *len = n;
  return out;
}

// Compacts the caller's text in place, copying each kept character down over the removed ones. The
// text stays changed even when decoding fails.
uint8_t* str_hex_decode_blank_dup(char* text, int* len) {
  char* w = text;
  for (const char* r = text; *r; ++r)
    if (!strchr(" \t\r\n", *r)) *w++ = *r;
  *w = 0;
  return str_hex_decode_bin_dup(text, len);
}

char* str_hex_decode_str_dup(const char* text) {
  return reinterpret_cast<char*>(str_hex_decode_bin_dup(text, nullptr));
}

// Requires a non-zero, even byte count with no NUL among the bytes, which the strlen test checks.
// For example, "3231" decodes to "21" and swaps to "12".
char* str_hex_decode_swapped_digits(const char* text, int keep) {
  int n = 0;
  char* s = reinterpret_cast<char*>(str_hex_decode_bin_dup(text, &n));
  if (!s) return nullptr;
  if (n == 0 || n % 2 || strlen(s) != static_cast<size_t>(n)) {
    os_free(s);
    return nullptr;
  }
  if (keep) return s;
  // Each pair is checked right after its swap. A non-digit frees the buffer, so no partly swapped
  // text is returned.
  for (int i = 0; i < n; i += 2) {
    std::swap(s[i], s[i + 1]);
    if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') {
      os_free(s);
      return nullptr;
    }
  }
  return s;
}

// Each pair may be followed by one sep, or directly by a digit that starts the next pair. A sep of
// NUL allows no separator. With ':' as sep, "0a:ff" gives 0x0a 0xff. A bad pair returns 1, and the
// bytes already written stay.
int str_hex_sep_decode(const char* text, char sep, uint8_t* out) {
  if (!text || !out) return 0;
  for (const char* p = text; *p;) {
    if (!is_hex(p[0]) || !is_hex(p[1])) return 1;
    *out++ = static_cast<uint8_t>(str_hex_val(p[0]) << 4 | str_hex_val(p[1]));
    p += 2;
    if (*p == sep && sep)
      ++p;
    else if (*p && !is_hex(*p))
      return 1;
  }
  return 0;
}

// Each '?' or digit pair yields one entry, and a wildcard stores byte 0. Non-digits between the
// two digits of a pair are skipped, so "a-b?" gives 0xab and a wildcard (count 2). A byte that
// starts with anything else, or a lone final digit, gives -1.
int str_hex_mask_decode(const char* pattern, uint8_t* bytes, char* mask) {
  int count = 0;
  for (const char* p = pattern; *p;) {
    uint8_t b = 0;
    char m = '_';
    if (*p == '?') {
      m = '?';
      ++p;
    } else if (is_hex(*p)) {
      const unsigned hi = str_hex_val(*p++);
      while (*p && !is_hex(*p)) ++p;  // what separates the digits of a pair is skipped
      if (!*p) return -1;
      b = static_cast<uint8_t>(hi << 4 | str_hex_val(*p++));
    } else {
      return -1;
    }
    if (bytes) bytes[count] = b;
    if (mask) mask[count] = m;
    ++count;
  }
  return count;
}

// Sizes first with null outputs, then allocates n + 1 zeroed bytes for each output. The mask
// therefore ends in NUL, and an empty pattern still gets one-byte buffers.
int str_hex_mask_decode_dup(const char* pattern, uint8_t** bytes, int* len, char** mask) {
  const int n = str_hex_mask_decode(pattern, nullptr, nullptr);
  if (n < 0) return -1;
  auto* b = static_cast<uint8_t*>(os_zalloc(static_cast<size_t>(n) + 1));
  auto* m = static_cast<char*>(os_zalloc(static_cast<size_t>(n) + 1));
  if (!b || !m) {
    os_free(b);
    os_free(m);
    return -1;
  }
  str_hex_mask_decode(pattern, b, m);
  *bytes = b;
  *mask = m;
  if (len) *len = n;
  return n;
}

// Rejects up front any size of at most length / 3, so length 9 needs size 4. Separators may appear
// only between pairs, never inside one.
int str_hex_loose_decode(const char* text, size_t length, uint8_t* out, size_t size) {
  if (length < 2 || length / 3 >= size) return -1;
  const int8_t* tab = str_hex_val_tab();
  size_t n = 0, i = 0;
  while (i < length) {
    // strchr also matches the terminator when given NUL, so the text[i] test stops NUL being
    // skipped. A NUL then fails the table lookup instead.
    if (strchr("_ -.:", text[i]) && text[i]) {
      ++i;
      continue;
    }
    // A digit in the last position has no partner, so it ends with -1.
    if (i + 1 >= length || n >= size) return -1;
    const int hi = tab[static_cast<uint8_t>(text[i])], lo = tab[static_cast<uint8_t>(text[i + 1])];
    if (hi < 0 || lo < 0) return -1;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return static_cast<int>(n);
}

// Stops at a non-digit pair or a full out without failing. With length 3, "abc" writes 0xab,
// leaves i at 2 and returns 0 for the lone digit. By contrast, "abxz" returns -2.
int str_hex_decode_n(const char* text, size_t length, uint8_t* out, size_t size, size_t* count) {
  const int8_t* tab = str_hex_val_tab();
  size_t n = 0, i = 0;
  for (; i + 1 < length && n < size; i += 2) {
    const int hi = tab[static_cast<uint8_t>(text[i])], lo = tab[static_cast<uint8_t>(text[i + 1])];
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (count) *count = n;
  if (i == length) return 1;
  if (i + 1 == length && tab[static_cast<uint8_t>(text[i])] >= 0) return 0;
  const size_t left = length - i;
  return left > INT32_MAX ? INT32_MIN : -static_cast<int>(left);
}

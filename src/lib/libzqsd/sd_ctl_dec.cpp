// Decoders of control call outputs: strict, so that a malformed reply is
// refused rather than read as zeros.
#include <cstring>

#include "libzqsd/sd_priv.h"

namespace {

// Drops one line end ("\n" or "\r\n").
size_t trim_eol(const char* text, size_t len) {
  if (len && text[len - 1] == '\n') --len;
  if (len && text[len - 1] == '\r') --len;
  return len;
}

int digit_of(char c, unsigned base) {
  unsigned v;
  if (c >= '0' && c <= '9')
    v = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f')
    v = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    v = static_cast<unsigned>(c - 'A' + 10);
  else
    return -1;
  return v < base ? static_cast<int>(v) : -1;
}

// Digits of [p, end) in base, at most max: false for none, a stray byte or
// an overflow.
bool read_num(const char* p, const char* end, unsigned base, uint64_t max, uint64_t* out) {
  if (p == end) return false;
  uint64_t v = 0;
  for (; p < end; ++p) {
    const int d = digit_of(*p, base);
    if (d < 0 || v > (max - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

int sd_values_decode(const char* text, size_t len, uint64_t* vals, int count) {
  if (!text || !vals || count <= 0) return -1;
  const char* p = text;
  const char* end = text + trim_eol(text, len);
  for (int i = 0; i < count; ++i) {
    const char* tab = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
    const char* stop = tab ? tab : end;
    if ((i + 1 < count) != (tab != nullptr)) return -1;  // exactly count fields
    const bool neg = p < stop && *p == '-';
    uint64_t v;
    if (!read_num(p + neg, stop, 10, neg ? uint64_t{1} << 63 : UINT64_MAX, &v)) return -1;
    vals[i] = neg ? ~v + 1 : v;
    p = stop + 1;
  }
  return 0;
}

int sd_hex32_decode(const char* text, size_t len, uint32_t* out) {
  if (!text || !out) return -1;
  len = trim_eol(text, len);
  const char* p = text;
  if (len >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t v;
  if (!read_num(p, text + len, 16, UINT32_MAX, &v)) return -1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

// dd-style size texts ("1M", "4k", "2b", "1.5G") into byte counts.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "libpal/string/str_num.h"

const str_size_unit str_size_units[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", 1000},
    {"kD", 1000},
    {"k", 1024},
    {"KB", 1000},
    {"KD", 1000},
    {"K", 1024},
    {"MB", 1000000},
    {"MD", 1000000},
    {"M", 1048576},
    {"GB", 1000000000},
    {"GD", 1000000000},
    {"G", 1073741824},
    {"TB", 1000000000000},
    {"T", 1099511627776},
    {"PB", 1000000000000000},
    {"P", 1125899906842624},
    {"", 0},
};

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first unit of the table that begins the text, or null.
const str_size_unit* find_unit(const char* s, const str_size_unit* units) {
  for (const str_size_unit* u = units; u->suffix[0]; ++u)
    if (strncasecmp(s, u->suffix, strlen(u->suffix)) == 0) return u;
  return nullptr;
}

}  // namespace

uint64_t str_parse_num_unit(const char* text, const str_size_unit* units) {
  if (!text) return 0;
  const char c0 = text[0];
  if (c0 == '+' || c0 == '-' || c0 == ' ' || (c0 >= 9 && c0 <= 13)) return 0;
  const size_t n = strlen(text);
  if (n > 256 || n == 0) return 0;

  size_t letters = 0;
  while (letters < 3 && letters < n && is_letter(text[n - 1 - letters])) ++letters;
  if (letters == 3 || letters == n) return 0;

  char num[257];
  memcpy(num, text, n - letters);
  num[n - letters] = 0;
  double v = strtod(num, nullptr);

  for (const char* s = text + n - letters; *s;) {
    const str_size_unit* u = find_unit(s, units);
    if (!u) return 0;
    v *= static_cast<double>(u->multiplier);
    s += strlen(u->suffix);
  }
  // Out of range (and NaN) has no 64-bit value; converting it would be
  // undefined, so such a text is as unusable as any other.
  if (!(v >= 0 && v < 18446744073709551616.0)) return 0;
  return static_cast<uint64_t>(v);
}

uint64_t str_parse_size(const char* text) { return str_parse_num_unit(text, str_size_units); }

int str_parse_size_whole(const char* text, uint64_t max, uint64_t* out) {
  if (!text || !out || *text < '0' || *text > '9') return -1;
  const char* p = text;
  while (*p >= '0' && *p <= '9') ++p;
  const char* const unit = p;
  if (strlen(unit) > 2) return -1;
  // The unit is read first: a text that is no size at all is told apart
  // from a size too large, whatever its digits.
  uint64_t mult = 1;
  bool too_large = false;
  for (const char* s = unit; *s;) {
    const str_size_unit* u = find_unit(s, str_size_units);
    if (!u) return -1;
    too_large = too_large || mult > UINT64_MAX / u->multiplier;
    mult *= u->multiplier;
    s += strlen(u->suffix);
  }
  uint64_t v = 0;
  for (const char* s = text; s < unit; ++s) {
    const auto d = static_cast<uint64_t>(*s - '0');
    if (v > (UINT64_MAX - d) / 10) return -2;
    v = v * 10 + d;
  }
  if (too_large || (v != 0 && v > UINT64_MAX / mult)) return -2;
  v *= mult;
  if (v > max) return -2;
  *out = v;
  return 0;
}

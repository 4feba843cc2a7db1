// Checked numbers of the option words. The size parser of the platform
// gives 0 for a text it cannot read, which a count or an offset would take
// as a real 0; here a value is a whole number or it is refused.
#include <cstring>

#include "libdd/dd_opt.h"
#include "libpal/string/str_num.h"

namespace {

constexpr const char* kDigits = "0123456789";

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal digits into *out: false when they are more than 64 bits hold.
bool digits_value(const char* s, size_t n, uint64_t* out) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(s[i] - '0'), &v))
      return false;
  }
  *out = v;
  return true;
}

}  // namespace

int dd_opt_parse_size(const char* text, int64_t max, int64_t* out) {
  const size_t digits = strspn(text, kDigits);
  const char* unit = text + digits;
  const size_t letters = strlen(unit);
  // The size parser reads at most two unit letters; each must be a letter.
  if (digits == 0 || letters > 2) return DD_NUM_INVALID;
  for (size_t i = 0; i < letters; i++)
    if (!is_letter(unit[i])) return DD_NUM_INVALID;
  uint64_t mult = 1;
  if (letters > 0) {
    // What one of these units is, by the platform's own table and order;
    // 0 when the letters are no unit (or a chain beyond 64 bits).
    char one_unit[4] = "1";
    memcpy(one_unit + 1, unit, letters);
    mult = str_parse_size(one_unit);
    if (mult == 0) return DD_NUM_INVALID;
  }
  uint64_t v = 0;
  if (!digits_value(text, digits, &v) || __builtin_mul_overflow(v, mult, &v) ||
      v > static_cast<uint64_t>(max))
    return DD_NUM_RANGE;
  *out = static_cast<int64_t>(v);
  return 0;
}

int dd_opt_parse_int(const char* text, int64_t min, int64_t max, int64_t* out) {
  const bool neg = text[0] == '-';
  const char* s = text + (text[0] == '-' || text[0] == '+');
  const size_t digits = strspn(s, kDigits);
  if (digits == 0 || s[digits] != '\0') return DD_NUM_INVALID;
  uint64_t v = 0;
  // A magnitude of 2^63 is the one that only a negative number may have.
  if (!digits_value(s, digits, &v) || v > (uint64_t{1} << 63) || (!neg && v > uint64_t{INT64_MAX}))
    return DD_NUM_RANGE;
  const int64_t x = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  if (x < min || x > max) return DD_NUM_RANGE;
  *out = x;
  return 0;
}

// Checked numbers of the option words. The size parser of the platform
// gives 0 for a text it cannot read, which a count or an offset would take
// as a real 0; here a value is a whole number or it is refused.
#include <cstring>

#include "libdd/dd_opt.h"
#include "libpal/string/str_num.h"

namespace {

constexpr const char* kDigits = "0123456789";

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
  uint64_t v = 0;
  const int r = str_parse_size_whole(text, static_cast<uint64_t>(max), &v);
  if (r != 0) return r == -2 ? DD_NUM_RANGE : DD_NUM_INVALID;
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

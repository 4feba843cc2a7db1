// Checked integer parsers: a clean number or a logged 0.
#include <cctype>
#include <cstring>
#include <limits>
#include <type_traits>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr size_t kWork = 4096;

// Trimmed copy of the text; false (after the warning) when it is empty.
bool work_copy(const char* text, char* work) {
  // The text is copied and trimmed into a fixed buffer of kWork bytes, so the parsers never change
  // the caller's text.
  str_safecopy(work, kWork, text);
  str_trim(work);
  if (work[0]) return true;
  LOG_WARN("null str [%s]\n", text);
  return false;
}

// An empty string passes, so each caller checks for emptiness on its own.
bool all_digits(const char* s, bool hex) {
  for (; *s; ++s) {
    const int c = static_cast<unsigned char>(*s);
    if (!(hex ? isxdigit(c) : isdigit(c))) return false;
  }
  return true;
}

template <typename T>
T parse_signed(const char* text) {
  char work[kWork];
  if (!work_copy(text, work)) return 0;
  const char* p = work;
  const bool neg = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  // A lone sign gives 0 with no warning logged.
  if (!*p) return 0;
  if (!all_digits(p, false)) {
    LOG_WARN("illegal char [%s]\n", work);
    return 0;
  }
  using U = std::make_unsigned_t<T>;
  // A negative number may reach one more than the maximum. For int that is 2147483648 against
  // 2147483647 for a positive number.
  const U limit = neg ? static_cast<U>(std::numeric_limits<T>::max()) + 1 : std::numeric_limits<T>::max();
  U v = 0;
  for (; *p; ++p) {
    const U d = static_cast<U>(*p - '0');
    // This tests v*10+d > limit without overflowing. For a positive int, v=214748364 with d=8
    // gives (2147483647-8)/10 = 214748363, so it overflows. With d=7 it passes, and v becomes
    // 2147483647.
    if (v > (limit - d) / 10) {
      LOG_ERR("overflow [%s]\n", work);
      pl_dump_stack();
      return 0;
    }
    v = v * 10 + d;
  }
  // Two's complement negation of the magnitude, without signed overflow.
  return neg ? static_cast<T>(U{0} - v) : static_cast<T>(v);
}

template <typename T>
T parse_unsigned(const char* text, bool hex) {
  // clang-format off
  OS_ASSERT(text!=NULL);
  // clang-format on
  char work[kWork];
  str_safecopy(work, kWork, text);
  str_trim(work);
  // No sign is accepted here, so "+5" is refused. In hex a "0x" prefix is refused too, because 'x'
  // is not a hex digit.
  if (!all_digits(work, hex)) {
    LOG_WARN("illegal char [%s]\n", work);
    return 0;
  }
  // This test comes after the digit check, since an empty string passes all_digits.
  if (!work[0]) {
    LOG_WARN("null str [%s]\n", text);
    return 0;
  }
  const T max = std::numeric_limits<T>::max();
  if (hex) {
    // Leading zeros are fine; any other digit beyond the width is refused
    // rather than silently dropping the high digits.
    const size_t n = strlen(work), width = sizeof(T) * 2;
    // width is the number of hex digits T holds. For uint8_t it is 2, so "00ff" skips two zeros
    // and parses "ff" as 255, while "1ff" is refused.
    for (size_t i = 0; i + width < n; ++i) {
      if (work[i] != '0') {
        LOG_ERR("overlimit [%s]\n", work);
        pl_dump_stack();
        return 0;
      }
    }
    T v = 0;
    for (size_t i = n > width ? n - width : 0; i < n; ++i) {
      const int c = tolower(static_cast<unsigned char>(work[i]));
      // After tolower, each character is a digit or a letter from a to f, and each one adds four
      // bits.
      v = static_cast<T>(v << 4 | (c <= '9' ? c - '0' : c - 'a' + 10));
    }
    return v;
  }
  T v = 0;
  for (const char* p = work; *p; ++p) {
    const T d = static_cast<T>(*p - '0');
    // This is the same overflow bound as the signed parser, with T's maximum as the limit.
    if (v > (max - d) / 10) {
      LOG_ERR("overflow [%s]\n", work);
      pl_dump_stack();
      return 0;
    }
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

}  // namespace

int str_atoi(const char* text) { return parse_signed<int>(text); }
int64_t str_atoll(const char* text) { return parse_signed<int64_t>(text); }

// The decimal forms take only digits; the x forms take only hex digits, with leading zeros
// allowed.
uint64_t str_ato64u(const char* text) { return parse_unsigned<uint64_t>(text, false); }
uint32_t str_ato32u(const char* text) { return parse_unsigned<uint32_t>(text, false); }
uint16_t str_ato16u(const char* text) { return parse_unsigned<uint16_t>(text, false); }
uint8_t str_ato8u(const char* text) { return parse_unsigned<uint8_t>(text, false); }
uint64_t str_ato64x(const char* text) { return parse_unsigned<uint64_t>(text, true); }
uint32_t str_ato32x(const char* text) { return parse_unsigned<uint32_t>(text, true); }
uint16_t str_ato16x(const char* text) { return parse_unsigned<uint16_t>(text, true); }
uint8_t str_ato8x(const char* text) { return parse_unsigned<uint8_t>(text, true); }

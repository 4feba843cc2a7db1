// Numbers and sizes read from text: the checked integer parsers and the
// dd-style size parser against small independent models, and the size
// formatter read back by the size parser.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "libpal/string/str_num.h"

namespace {

bool blank(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A clean decimal number within [lo, hi], else 0 (the parsers' answer for
// every rejected text).
__int128 model_dec(std::string_view text, bool sign, __int128 lo, __int128 hi) {
  std::string_view s = trimmed(text);
  bool neg = false;
  if (sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > hi + 1) return 0;
  }
  if (neg) v = -v;
  return v < lo || v > hi ? 0 : v;
}

// Hexadecimal within `digits` significant digits; -1 when the text has a
// nonzero digit beyond them (the answer there is not modelled).
__int128 model_hex(std::string_view text, int digits) {
  const std::string_view s = trimmed(text);
  if (s.empty()) return 0;
  __int128 v = 0;
  int significant = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    if (significant || d) significant++;
    if (significant > digits) return -1;
    v = v * 16 + d;
  }
  return v;
}

struct unit_row {
  const char* suffix;
  double mult;
};
const unit_row kUnits[] = {{"c", 1},     {"w", 2},     {"b", 512},   {"kB", 1e3},  {"kD", 1e3},  {"k", 1024},
                           {"KB", 1e3},  {"KD", 1e3},  {"K", 1024},  {"MB", 1e6},  {"MD", 1e6},  {"M", 1 << 20},
                           {"GB", 1e9},  {"GD", 1e9},  {"G", 1 << 30}, {"TB", 1e12}, {"T", 0x1p40}, {"PB", 1e15},
                           {"P", 0x1p50}};

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The size parser as the command line documents it; -1 where the answer is
// left open (a value that does not fit 64 bits).
double model_size(const std::string& s) {
  if (s.empty() || s.size() > 256) return 0;
  const unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 == '+' || c0 == '-' || blank(c0)) return 0;
  size_t n = 0;
  while (n < s.size() && n < 3 && letter(s[s.size() - 1 - n])) n++;
  if (n == 3 || n == s.size()) return 0;
  double v = strtod(s.substr(0, s.size() - n).c_str(), nullptr);
  for (size_t pos = s.size() - n; pos < s.size();) {
    const unit_row* hit = nullptr;
    for (const unit_row& u : kUnits) {
      const size_t len = strlen(u.suffix);
      if (pos + len <= s.size() && strncasecmp(s.c_str() + pos, u.suffix, len) == 0) {
        hit = &u;
        break;
      }
    }
    if (!hit) return 0;
    v *= hit->mult;
    pos += strlen(hit->suffix);
  }
  if (std::isnan(v) || v < 0 || v >= 0x1p64) return -1;
  return std::trunc(v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  const std::string s(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const char* t = s.c_str();

  FUZZ_CHECK(str_atoi(t) == model_dec(s, true, INT32_MIN, INT32_MAX), "str_atoi [%s]", t);
  FUZZ_CHECK(str_atoll(t) == model_dec(s, true, INT64_MIN, INT64_MAX), "str_atoll [%s]", t);
  FUZZ_CHECK(str_ato64u(t) == model_dec(s, false, 0, UINT64_MAX), "str_ato64u [%s]", t);
  FUZZ_CHECK(str_ato32u(t) == model_dec(s, false, 0, UINT32_MAX), "str_ato32u [%s]", t);
  FUZZ_CHECK(str_ato16u(t) == model_dec(s, false, 0, UINT16_MAX), "str_ato16u [%s]", t);
  FUZZ_CHECK(str_ato8u(t) == model_dec(s, false, 0, UINT8_MAX), "str_ato8u [%s]", t);
  const uint64_t x64 = str_ato64x(t);
  const uint32_t x32 = str_ato32x(t);
  const uint16_t x16 = str_ato16x(t);
  const uint8_t x8 = str_ato8x(t);
  const __int128 m64 = model_hex(s, 16), m32 = model_hex(s, 8), m16 = model_hex(s, 4), m8 = model_hex(s, 2);
  FUZZ_CHECK(m64 < 0 || x64 == m64, "str_ato64x [%s]", t);
  FUZZ_CHECK(m32 < 0 || x32 == m32, "str_ato32x [%s]", t);
  FUZZ_CHECK(m16 < 0 || x16 == m16, "str_ato16x [%s]", t);
  FUZZ_CHECK(m8 < 0 || x8 == m8, "str_ato8x [%s]", t);

  const uint64_t got = str_parse_size(t);
  const double want = model_size(s);
  FUZZ_CHECK(want < 0 || static_cast<double>(got) == want, "str_parse_size [%s] = %llu, want %.17g", t,
             static_cast<unsigned long long>(got), want);

  // Any value printed by the size formatter reads back within its rounding
  // (a tenth of the unit shown), up to the largest unit the parser knows.
  uint64_t v = 0;
  memcpy(&v, data, std::min<size_t>(size, sizeof v));
  v >>= (v & 63) % 8 * 8;
  char buf[32];
  str_fmt_size(v, 0, buf, sizeof buf);
  if (v < (1ull << 60)) {
    const uint64_t back = str_parse_size(buf);
    const uint64_t diff = back > v ? back - v : v - back;
    FUZZ_CHECK(v == 0 || diff <= v / 19 + 1, "str_fmt_size %llu gave [%s], read back %llu",
               static_cast<unsigned long long>(v), buf, static_cast<unsigned long long>(back));
  }
  str_fmt_size(v, (v % 7) * 1000, buf, sizeof buf);
  return 0;
}

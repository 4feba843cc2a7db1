// The number parser behind the rule filter's numeric values.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/value/value2.h"

namespace {

constexpr size_t kCopyMax = 8192;
constexpr size_t kNumMax = 1024;

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The digits a base allows end the number at the first other character
// ("0b12" is 1). Base 10 takes all decimal digits: a leading 0 there makes
// the integer octal afterwards, and "09" is then an invalid digit.
bool is_digit_of(char c, int base) {
  if (base == 16) return isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < '0' + base;
}

// Binary digits with a binary exponent, rounded as the C library rounds a
// hexadecimal float: the bits regrouped as hexadecimal digits.
void binary_to_double(const std::string& ip, const std::string& fp, long exp, double* out) {
  std::string bits = ip + fp;
  exp -= static_cast<long>(fp.size());
  while (bits.size() % 4) bits.insert(bits.begin(), '0');
  std::string hex = "0x0";
  for (size_t i = 0; i < bits.size(); i += 4) {
    int v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 2 + (bits[i + k] - '0');
    hex += "0123456789abcdef"[v];
  }
  hex += 'p';
  hex += std::to_string(exp);
  errno = 0;
  *out = strtod(hex.c_str(), nullptr);
}

}  // namespace

value2* str_parse_all_number_imp(value2* out, const char* text, int base, int report) {
  char copy[kCopyMax];
  str_safecopy_trunc(copy, sizeof copy, text ? text : "");
  char* s = str_trim(copy);
  auto fail = [&](const char* fmt) {
    if (report) {
      LOG_ERR(fmt, s);
      pl_dump_stack();
    }
    out->type = VAL2_U64;
    out->v.u64 = 0;
    return out;
  };

  const auto prefix = [](const char* p, char c) { return p[0] == '0' && tolower(static_cast<unsigned char>(p[1])) == c; };
  if (base == 0) {
    if (prefix(s, 'x')) base = 16;
    else if (prefix(s, 'b')) base = 2;
    else if (s[0] == '0') base = 8;
    else base = 10;
  }
  const char* p = s;
  bool neg = false;
  if (*p == '-') neg = true, ++p;
  if (prefix(p, 'x')) base = 16, p += 2;
  else if (prefix(p, 'b')) base = 2, p += 2;

  // Collect the characters of the number: integer digits, fraction,
  // exponent.
  std::string ip, fp, ep;
  bool has_point = false, has_exp = false;
  size_t total = 0;
  auto take = [&](std::string& to, char c) {
    to += c;
    return ++total <= kNumMax;
  };
  while (is_digit_of(*p, base))
    if (!take(ip, *p++)) return fail("[%s] number too long\n");
  if (*p == '.') {
    has_point = true;
    ++p;
    ++total;
    while (is_digit_of(*p, base))
      if (!take(fp, *p++)) return fail("[%s] number too long\n");
  }
  const bool dec_exp = base == 10 && (*p == 'e' || *p == 'E');
  const bool bin_exp = base != 10 && (*p == 'p' || *p == 'P');
  if (dec_exp || bin_exp) {
    has_exp = true;
    ++p;
    if (*p == '+' || *p == '-')
      if (!take(ep, *p++)) return fail("[%s] number too long\n");
    while (isdigit(static_cast<unsigned char>(*p)))
      if (!take(ep, *p++)) return fail("[%s] number too long\n");
    if (ep.empty() || ep == "+" || ep == "-") return fail("[%s] exponent digits\n");
  }
  if (ip.empty() && fp.empty()) return fail("[%s] invalid digit\n");

  if (has_point || has_exp) {
    double d = 0;
    if (base == 10) {
      for (char c : ip + fp)
        if (!isdigit(static_cast<unsigned char>(c))) return fail("[%s] invalid digit\n");
      std::string t = ip + "." + fp;
      if (has_exp) t += "e" + ep;
      d = strtod(t.c_str(), nullptr);
    } else {
      if (!has_exp) return fail("[%s] exponent\n");
      const int b = base == 16 ? 16 : 2;  // octal fractions read as binary
      for (char c : ip + fp)
        if (digit_value(c) >= b) return fail("[%s] invalid digit\n");
      if (b == 16) {
        const std::string t = "0x" + (ip.empty() ? std::string("0") : ip) + "." + fp + "p" + ep;
        d = strtod(t.c_str(), nullptr);
      } else {
        errno = 0;
        const long e = strtol(ep.c_str(), nullptr, 10);
        binary_to_double(ip, fp, e, &d);
      }
    }
    out->type = VAL2_DOUBLE;
    out->v.d = neg ? -d : d;
    return out;
  }

  // Integer.
  int ibase = base;
  if (ibase == 10 && ip.size() > 1 && ip[0] == '0') ibase = 8;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : ip) {
    const int dv = digit_value(c);
    if (dv >= ibase) return fail("[%s] invalid digit\n");
    if (v > (UINT64_MAX - static_cast<uint64_t>(dv)) / static_cast<uint64_t>(ibase)) overflow = true;
    v = v * static_cast<uint64_t>(ibase) + static_cast<uint64_t>(dv);
  }
  if (overflow) return fail("[%s] integer constant overflow");

  int us = 0, ls = 0;
  for (;; ++p) {
    const char c = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (c == 'U') {
      if (++us > 1) return fail("[%s] invalid suffix\n");
    } else if (c == 'L') {
      if (++ls > 2) return fail("[%s] invalid suffix\n");
    } else {
      break;
    }
  }
  int32_t type = v < (1ull << 31) ? VAL2_I32 : v < (1ull << 32) ? VAL2_U32 : v < (1ull << 63) ? VAL2_I64 : VAL2_U64;
  if (us) type = type == VAL2_I32 ? VAL2_U32 : type == VAL2_I64 ? VAL2_U64 : type;
  if (ls == 2) type = type == VAL2_I32 ? VAL2_I64 : type == VAL2_U32 ? VAL2_U64 : type;

  if (neg && !us) {
    // A negated literal takes the narrowest signed type that holds it.
    if (v <= (1ull << 31) && type != VAL2_I64 && type != VAL2_U64) {
      out->type = VAL2_I32;
      out->v.i32 = static_cast<int32_t>(0u - static_cast<uint32_t>(v));
    } else if (v <= (1ull << 63)) {
      out->type = VAL2_I64;
      out->v.i64 = static_cast<int64_t>(0u - v);
    } else {
      return fail("overflow [%s]");
    }
    return out;
  }
  out->type = type;
  if (type == VAL2_I32) out->v.i32 = static_cast<int32_t>(v);
  else if (type == VAL2_U32) out->v.u32 = static_cast<uint32_t>(v);
  else if (type == VAL2_I64) out->v.i64 = static_cast<int64_t>(v);
  else out->v.u64 = v;
  if (neg && value2_minus(out) == -2) return fail("overflow [%s]");
  return out;
}

uint64_t str_num_get_u64(const char* text) {
  value2 v;
  return value2_get_u64(str_parse_all_number_imp(&v, text, 10, 0));
}

int64_t str_num_get_i64(const char* text) {
  value2 v;
  return value2_get_i64(str_parse_all_number_imp(&v, text, 10, 0));
}

double str_num_get_double(const char* text) {
  value2 v;
  return value2_get_double(str_parse_all_number_imp(&v, text, 10, 0));
}

uint64_t str_num_get_hex_u64(const char* text) {
  value2 v;
  return value2_get_u64(str_parse_all_number_imp(&v, text, 16, 0));
}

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

// The characters of a number as written: integer digits, fraction,
// exponent (with its sign).
struct NumParts {
  std::string ip, fp, ep;
  bool has_point = false;
  bool has_exp = false;
};

bool has_prefix(const char* p, char c) { return p[0] == '0' && tolower(static_cast<unsigned char>(p[1])) == c; }

// Base 0 follows the C literal rules; an explicit 0x/0b after the sign
// overrides the base the caller asked for.
const char* read_sign_and_base(const char* s, int* base, bool* neg) {
  if (*base == 0) {
    if (has_prefix(s, 'x')) *base = 16;
    else if (has_prefix(s, 'b')) *base = 2;
    else if (s[0] == '0') *base = 8;
    else *base = 10;
  }
  const char* p = s;
  *neg = false;
  if (*p == '-') *neg = true, ++p;
  if (has_prefix(p, 'x')) *base = 16, p += 2;
  else if (has_prefix(p, 'b')) *base = 2, p += 2;
  return p;
}

// Collects the number's characters, bounded so a hostile text cannot grow
// the strings without limit. Returns the failure message or nullptr.
const char* collect_parts(const char** pp, int base, NumParts* n) {
  const char* p = *pp;
  size_t total = 0;
  auto take = [&](std::string& to, char c) {
    to += c;
    return ++total <= kNumMax;
  };
  while (is_digit_of(*p, base))
    if (!take(n->ip, *p++)) return "[%s] number too long\n";
  if (*p == '.') {
    n->has_point = true;
    ++p;
    ++total;
    while (is_digit_of(*p, base))
      if (!take(n->fp, *p++)) return "[%s] number too long\n";
  }
  const bool dec_exp = base == 10 && (*p == 'e' || *p == 'E');
  const bool bin_exp = base != 10 && (*p == 'p' || *p == 'P');
  if (dec_exp || bin_exp) {
    n->has_exp = true;
    ++p;
    if (*p == '+' || *p == '-')
      if (!take(n->ep, *p++)) return "[%s] number too long\n";
    while (isdigit(static_cast<unsigned char>(*p)))
      if (!take(n->ep, *p++)) return "[%s] number too long\n";
    if (n->ep.empty() || n->ep == "+" || n->ep == "-") return "[%s] exponent digits\n";
  }
  if (n->ip.empty() && n->fp.empty()) return "[%s] invalid digit\n";
  *pp = p;
  return nullptr;
}

const char* parse_float(const NumParts& n, int base, bool neg, value2* out) {
  double d = 0;
  if (base == 10) {
    for (char c : n.ip + n.fp)
      if (!isdigit(static_cast<unsigned char>(c))) return "[%s] invalid digit\n";
    std::string t = n.ip + "." + n.fp;
    if (n.has_exp) t += "e" + n.ep;
    d = strtod(t.c_str(), nullptr);
  } else {
    if (!n.has_exp) return "[%s] exponent\n";
    const int b = base == 16 ? 16 : 2;  // octal fractions read as binary
    for (char c : n.ip + n.fp)
      if (digit_value(c) >= b) return "[%s] invalid digit\n";
    if (b == 16) {
      const std::string t = "0x" + (n.ip.empty() ? std::string("0") : n.ip) + "." + n.fp + "p" + n.ep;
      d = strtod(t.c_str(), nullptr);
    } else {
      errno = 0;
      const long e = strtol(n.ep.c_str(), nullptr, 10);
      binary_to_double(n.ip, n.fp, e, &d);
    }
  }
  out->type = VAL2_DOUBLE;
  out->v.d = neg ? -d : d;
  return nullptr;
}

// A base-10 integer with a leading 0 is octal, as in C.
const char* integer_value(const std::string& ip, int base, uint64_t* out) {
  int ibase = base;
  if (ibase == 10 && ip.size() > 1 && ip[0] == '0') ibase = 8;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : ip) {
    const int dv = digit_value(c);
    if (dv >= ibase) return "[%s] invalid digit\n";
    if (v > (UINT64_MAX - static_cast<uint64_t>(dv)) / static_cast<uint64_t>(ibase)) overflow = true;
    v = v * static_cast<uint64_t>(ibase) + static_cast<uint64_t>(dv);
  }
  if (overflow) return "[%s] integer constant overflow";
  *out = v;
  return nullptr;
}

// The U/L suffixes, in any order and case: at most one U and two Ls.
const char* read_suffix(const char* p, int* us, int* ls) {
  *us = 0;
  *ls = 0;
  for (;; ++p) {
    const char c = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (c == 'U') {
      if (++*us > 1) return "[%s] invalid suffix\n";
    } else if (c == 'L') {
      if (++*ls > 2) return "[%s] invalid suffix\n";
    } else {
      break;
    }
  }
  return nullptr;
}

// The type C gives the literal: the narrowest that holds the value,
// widened by the suffixes.
const char* store_integer(uint64_t v, int us, int ls, bool neg, value2* out) {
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
      return "overflow [%s]";
    }
    return nullptr;
  }
  out->type = type;
  if (type == VAL2_I32) out->v.i32 = static_cast<int32_t>(v);
  else if (type == VAL2_U32) out->v.u32 = static_cast<uint32_t>(v);
  else if (type == VAL2_I64) out->v.i64 = static_cast<int64_t>(v);
  else out->v.u64 = v;
  if (neg && value2_minus(out) == -2) return "overflow [%s]";
  return nullptr;
}

const char* parse_number(const char* s, int base, value2* out) {
  bool neg = false;
  const char* p = read_sign_and_base(s, &base, &neg);
  NumParts n;
  if (const char* err = collect_parts(&p, base, &n)) return err;
  if (n.has_point || n.has_exp) return parse_float(n, base, neg, out);
  uint64_t v = 0;
  if (const char* err = integer_value(n.ip, base, &v)) return err;
  int us = 0, ls = 0;
  if (const char* err = read_suffix(p, &us, &ls)) return err;
  return store_integer(v, us, ls, neg, out);
}

}  // namespace

value2* str_parse_all_number_imp(value2* out, const char* text, int base, int report) {
  char copy[kCopyMax];
  str_safecopy_trunc(copy, sizeof copy, text ? text : "");
  char* s = str_trim(copy);
  const char* err = parse_number(s, base, out);
  if (!err) return out;
  if (report) {
    LOG_ERR(err, s);
    pl_dump_stack();
  }
  out->type = VAL2_U64;
  out->v.u64 = 0;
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

#include "libpal/regex/regex_prog.h"

#include <regex.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libpal/env/malloc.h"

struct regex_prog {
  regex_t re;
};

namespace {

constexpr uint64_t kMaxCount = 255;
constexpr uint64_t kMaxProduct = 1000;

// The end of a bracket expression starting at p ('['), or null when open.
const char* bracket_end(const char* p) {
  ++p;
  if (*p == '^') ++p;
  if (*p == ']') ++p;  // a leading ']' is a member
  for (; *p; ++p) {
    if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
      const char close[3] = {p[1], ']', 0};
      const char* e = strstr(p + 2, close);
      if (!e) return nullptr;
      p = e + 1;
    } else if (*p == ']') {
      return p;
    }
  }
  return nullptr;
}

// Reads "{m}", "{m,}", "{,n}" or "{m,n}" at p; false when it is no interval.
bool read_interval(const char* p, uint64_t* count, const char** end) {
  if (*p != '{') return false;
  ++p;
  uint64_t m = 0, n = 0;
  bool has_m = false, has_n = false, comma = false;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    has_m = true;
    if (m <= kMaxCount * 10) m = m * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (*p == ',') {
    comma = true;
    for (++p; isdigit(static_cast<unsigned char>(*p)); ++p) {
      has_n = true;
      if (n <= kMaxCount * 10) n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  if (*p != '}' || (!has_m && !has_n)) return false;
  // "{m,}" repeats at least m times: m copies and a star.
  *count = comma && has_n && n > m ? n : m;
  *end = p;
  return true;
}

void say(char* reason, size_t size, const char* fmt, unsigned long long v) {
  if (reason && size) snprintf(reason, size, fmt, v);
}

}  // namespace

int regex_check_cost(const char* pattern, char* reason, size_t reason_size) {
  if (reason && reason_size) reason[0] = 0;
  if (!pattern) return 0;
  // Per open group: the largest weight inside it so far, and the weight of
  // the atom a quantifier would apply to.
  struct frame {
    uint64_t max_w = 1, atom_w = 0;
  };
  std::vector<frame> st(1);
  for (const char* p = pattern; *p; ++p) {
    frame& f = st.back();
    uint64_t atom = 1;
    bool is_atom = true;
    switch (*p) {
      case '\\':
        if (p[1]) ++p;
        break;
      case '[':
        if (const char* e = bracket_end(p)) p = e;
        else p += strlen(p) - 1;
        break;
      case '(':
        st.emplace_back();
        is_atom = false;
        break;
      case ')':
        if (st.size() > 1) {
          atom = st.back().max_w;
          st.pop_back();
        }
        break;
      case '|':
      case '*':
      case '+':
      case '?':
      case '^':
      case '$':
        is_atom = false;
        break;
      case '{': {
        uint64_t count = 0;
        const char* end = nullptr;
        if (!read_interval(p, &count, &end)) break;  // a literal '{'
        is_atom = false;
        if (count > kMaxCount) {
          say(reason, reason_size, "regex repetition count over %llu", kMaxCount);
          return -1;
        }
        const uint64_t w = (f.atom_w ? f.atom_w : 1) * (count ? count : 1);
        if (w > kMaxProduct) {
          say(reason, reason_size, "regex repetitions multiply past %llu", kMaxProduct);
          return -1;
        }
        f.atom_w = w;
        if (w > f.max_w) f.max_w = w;
        p = end;
        break;
      }
      default:
        break;
    }
    if (is_atom) {
      frame& g = st.back();
      g.atom_w = atom;
      if (atom > g.max_w) g.max_w = atom;
    }
  }
  return 0;
}

regex_prog* regex_prog_new(const char* pattern, int icase, char* reason, size_t reason_size) {
  if (!pattern) return nullptr;
  if (regex_check_cost(pattern, reason, reason_size) != 0) return nullptr;
  void* mem = os_zalloc(sizeof(regex_prog));
  if (!mem) {
    if (reason && reason_size) snprintf(reason, reason_size, "out of memory");
    return nullptr;
  }
  auto* prog = new (mem) regex_prog;
  const int flags = REG_EXTENDED | REG_NEWLINE | REG_NOSUB | (icase ? REG_ICASE : 0);
  const int rc = regcomp(&prog->re, pattern, flags);
  if (rc != 0) {
    if (reason && reason_size) regerror(rc, &prog->re, reason, reason_size);
    os_free(prog);
    return nullptr;
  }
  return prog;
}

int regex_prog_match(const regex_prog* prog, const char* text) {
  if (!prog || !text) return 0;
  return regexec(&prog->re, text, 0, nullptr, 0) == 0 ? 1 : 0;
}

void regex_prog_free(regex_prog* prog) {
  if (!prog) return;
  regfree(&prog->re);
  os_free(prog);
}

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
constexpr uint64_t kMaxSize = 4000;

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
// written: the largest number written; copies: how many copies of its atom
// the compiler makes ("{m,}" is m copies and a starred one).
bool read_interval(const char* p, uint64_t* written, uint64_t* copies, const char** end) {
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
  *written = has_n && n > m ? n : m;
  if (comma && !has_n) *copies = m + 1;
  else *copies = *written;
  if (*copies == 0) *copies = 1;
  *end = p;
  return true;
}

void say(char* reason, size_t size, const char* fmt, unsigned long long v) {
  if (reason && size) snprintf(reason, size, fmt, v);
}

// What the compiler makes of a piece of the pattern: its size in copies of
// single atoms, and the largest product of repetition counts inside it.
struct cost {
  uint64_t size = 0, mult = 1;
};

}  // namespace

int regex_check_cost(const char* pattern, char* reason, size_t reason_size) {
  if (reason && reason_size) reason[0] = 0;
  if (!pattern) return 0;
  // Per open group: the whole group so far, and the atom a quantifier would
  // apply to (already counted in the whole).
  struct frame {
    cost all, atom;
  };
  std::vector<frame> st(1);
  for (const char* p = pattern; *p; ++p) {
    cost atom{1, 1};
    bool is_atom = true;
    uint64_t copies = 0;  // a quantifier's copies of the atom before it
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
          atom = st.back().all;
          if (atom.size == 0) atom.size = 1;
          st.pop_back();
        }
        break;
      case '|':
        st.back().atom = cost{};  // a quantifier after it has nothing of before
        is_atom = false;
        break;
      case '^':
      case '$':
        is_atom = false;
        break;
      // Each quantifier applies to what the one before it made: "a+" is
      // compiled as "aa*", so stacked pluses double the pattern each time.
      case '+':
        is_atom = false;
        copies = 2;
        break;
      case '*':
      case '?':
        is_atom = false;
        copies = 1;
        break;
      case '{': {
        uint64_t written = 0;
        const char* end = nullptr;
        if (!read_interval(p, &written, &copies, &end)) break;  // a literal '{'
        is_atom = false;
        if (written > kMaxCount) {
          say(reason, reason_size, "regex repetition count over %llu", kMaxCount);
          return -1;
        }
        p = end;
        break;
      }
      default:
        break;
    }
    frame& f = st.back();
    if (copies) {
      const cost before = f.atom.size ? f.atom : cost{1, 1};
      f.atom = {before.size * copies, before.mult * copies};
      if (f.atom.mult > kMaxProduct) {
        say(reason, reason_size, "regex repetitions multiply past %llu", kMaxProduct);
        return -1;
      }
      f.all.size = f.all.size - (f.all.size >= before.size ? before.size : f.all.size) + f.atom.size;
      if (f.atom.mult > f.all.mult) f.all.mult = f.atom.mult;
    } else if (is_atom) {
      f.atom = atom;
      f.all.size += atom.size;
      if (atom.mult > f.all.mult) f.all.mult = atom.mult;
    }
    if (f.all.size > kMaxSize) {
      say(reason, reason_size, "regex expands past %llu copies of its parts", kMaxSize);
      return -1;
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

// Glob matching of whole texts: '*', '?', classes "[a-c]", "[!x]" and '\'.
#include <cctype>

#include "libpal/pal_log.h"
#include "libpal/string/str_var.h"
#include "libpal/string/str_vector.h"

namespace {

// The cast to unsigned char keeps bytes above 127 valid for tolower.
unsigned char fold(unsigned char c, bool icase) { return icase ? static_cast<unsigned char>(tolower(c)) : c; }

}  // namespace

// Returns 1 when the whole of str matches pat and 0 otherwise. Only the most recent '*' is
// remembered for backtracking.
int pl_glob_match(const char* pat, const char* str, int ignore_case, int debug) {
  const bool icase = ignore_case != 0;
  // The last '*': where the pattern resumes and the text position it was
  // tried at, so that a mismatch can let the '*' swallow one more character.
  const char* back_pat = nullptr;
  const char* back_str = nullptr;
  for (;;) {
    // Both cursors move before the switch, so each case sees the pattern byte after d.
    const auto c = static_cast<unsigned char>(*str++);
    auto d = static_cast<unsigned char>(*pat++);
    switch (d) {
      case '?':
        if (c == 0) {
          if (debug) LOG_DBG("Wildcard: anything but nul\n");
          return 0;
        }
        continue;
      case '*':
        // A trailing '*' matches any rest of the text, including none.
        if (*pat == 0) return 1;
        back_pat = pat;
        // str steps back so the '*' first tries to match zero characters.
        back_str = --str;
        continue;
      case '[': {
        if (c == 0) {
          if (debug) LOG_DBG("Character class: No possible match\n");
          return 0;
        }
        const char* cls = pat;
        const bool inverted = *cls == '!';
        if (inverted) ++cls;
        const unsigned char fc = fold(c, icase);
        bool in_class = false, malformed = false;
        auto a = static_cast<unsigned char>(*cls++);  // the first one is literal, even ']'
        do {
          if (a == 0) {
            malformed = true;
            break;
          }
          unsigned char b = a;
          // A '-' just before ']' is literal, so "[a-]" matches 'a' or '-'.
          if (cls[0] == '-' && cls[1] != ']') {
            b = static_cast<unsigned char>(cls[1]);
            if (b == 0) {
              malformed = true;
              break;
            }
            cls += 2;
          }
          // Both ends and the text byte are folded before comparing. A reversed range such as
          // "[z-a]" matches nothing.
          if (fold(a, icase) <= fc && fc <= fold(b, icase)) in_class = true;
        } while ((a = static_cast<unsigned char>(*cls++)) != ']');
        if (!malformed) {
          if (in_class != inverted) {
            pat = cls;
            continue;
          }
          break;  // mismatch
        }
        // An unterminated class is a literal '['.
        if (fold(c, icase) == '[') continue;
        break;
      }
      case '\\':
        if (*pat) d = static_cast<unsigned char>(*pat++);  // a trailing '\' stands for itself
        [[fallthrough]];
      default:
        if (fold(c, icase) == fold(d, icase)) {
          // Equal bytes with d at NUL mean both texts ended together.
          if (d == 0) return 1;
          continue;
        }
        break;
    }
    // Mismatch at text character c.
    if (c == 0 || !back_pat) {
      if (debug)
        LOG_DBG("d=[%c] c=[%c] back_pat=%d return false\n", d ? d : '0', c ? c : '0', back_pat != nullptr);
      return 0;
    }
    pat = back_pat;
    // Retries from after the '*' with one more text character swallowed: "a*c" against "abxc"
    // tries "c" at b, x, then c.
    str = ++back_str;
  }
}

int pl_glob_match_list(const char* text, const char* patterns, int ignore_case, int debug) {
  str_vector v;
  str_vector_init(&v, STR_VEC_STR);
  int found = 0;
  // Patterns are split on '|' and tried in order until one matches. A failed split gives 0.
  if (str_split(patterns, "|", &v) == 0) {
    for (uint32_t i = 0; i < v.len && !found; ++i)
      found = pl_glob_match(v.items[i], text, ignore_case, debug);
  }
  str_vector_destroy(&v);
  return found;
}

// Case-sensitive matching without debug logging.
int pl_glob_match_any(const char* text, const char* patterns) {
  return pl_glob_match_list(text, patterns, 0, 0);
}
// Case-insensitive matching without debug logging.
int pl_glob_imatch_any(const char* text, const char* patterns) {
  return pl_glob_match_list(text, patterns, 1, 0);
}
// Case-sensitive matching that logs why a pattern fails.
int pl_glob_match_any_dbg(const char* text, const char* patterns) {
  return pl_glob_match_list(text, patterns, 0, 1);
}
// Case-insensitive matching that logs why a pattern fails.
int pl_glob_imatch_any_dbg(const char* text, const char* patterns) {
  return pl_glob_match_list(text, patterns, 1, 1);
}

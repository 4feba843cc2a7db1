// Searching texts: substrings without case, whole words, character sets,
// separated lists and separator texts.
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_tool.h"

namespace {

// Lower-cases ASCII only; bytes of 128 and above compare as they are.
int fold(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch; }

// A text that ends before sub does is a mismatch, and an empty sub matches at any position.
bool matches_at(const char* p, const char* sub, bool icase) {
  for (; *sub; ++p, ++sub) {
    if (!*p) return false;
    const auto a = static_cast<unsigned char>(*p), b = static_cast<unsigned char>(*sub);
    if (icase ? fold(a) != fold(b) : a != b) return false;
  }
  return true;
}

// Every start is tried, the terminator included, so an empty sub is found at text itself.
const char* find(const char* text, const char* sub, bool icase) {
  for (const char* p = text;; ++p) {
    if (matches_at(p, sub, icase)) return p;
    if (!*p) return nullptr;
  }
}

bool is_word_chr(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

}  // namespace

char* str_istr(const char* pstr, const char* psubstr) {
  // clang-format off
  OS_ASSERT(pstr!=NULL);
  OS_ASSERT(psubstr!=NULL);
  // clang-format on
  return const_cast<char*>(find(pstr, psubstr, true));
}

char* str_rstr(const char* pstr, const char* psubstr) {
  // clang-format off
  OS_ASSERT(pstr!=NULL);
  OS_ASSERT(psubstr!=NULL);
  // clang-format on
  const size_t n = strlen(pstr), m = strlen(psubstr);
  if (m > n) return nullptr;
  // Starts are scanned from n - m down to 0, last first, so an empty sub returns the terminator
  // position n.
  for (size_t i = n - m + 1; i-- > 0;)
    if (memcmp(pstr + i, psubstr, m) == 0) return const_cast<char*>(pstr + i);
  return nullptr;
}

char* str_find_word_imp(const char* text, const char* word, const char** next, int icase) {
  // A null text, or a null or empty word, counts as no occurrence at all.
  const char* p = (text && word && *word) ? find(text, word, icase != 0) : nullptr;
  // next moves only one byte past the occurrence's start, so the next search can find a match that
  // overlaps this one.
  if (next) *next = p ? p + 1 : nullptr;
  if (!p) return nullptr;
  const bool left_ok = p == text || !is_word_chr(p[-1]);
  // The byte after the match may be the terminator, which is not a word byte.
  const bool right_ok = !is_word_chr(p[strlen(word)]);
  return left_ok && right_ok ? const_cast<char*>(p) : nullptr;
}

namespace {
char* find_word(const char* text, const char* word, int icase) {
  // Each round starts one byte further, so the loop ends at the terminator.
  for (const char* cur = text; cur;) {
    // When there is no occurrence cur becomes null and the loop ends; a rejected occurrence moves
    // cur one byte past its start.
    if (char* hit = str_find_word_imp(cur, word, &cur, icase)) {
      // A hit is whole only with regard to the whole text, not to `cur`.
      if (hit == text || !is_word_chr(hit[-1])) return hit;
    }
  }
  return nullptr;
}
}  // namespace

char* str_find_word(const char* text, const char* word) { return find_word(text, word, 0); }
char* str_ifind_word(const char* text, const char* word) { return find_word(text, word, 1); }

char* str_has_any_chr(const char* text, const char* set) {
  if (!text || !set) return nullptr;
  // The set's order decides, not the position in the text: text "ab" with set "ba" returns the 'b'
  // at offset 1.
  for (const char* s = set; *s; ++s)
    if (const char* p = strchr(text, *s)) return const_cast<char*>(p);
  return nullptr;
}

char* str_find_last_any_chr(const char* text, const char* set) {
  if (!text || !set || !*set) return nullptr;
  for (size_t i = strlen(text); i-- > 0;)
    if (strchr(set, text[i])) return const_cast<char*>(text + i);
  return nullptr;
}

char* str_chr_nth(const char* text, int c, int n) {
  // n counts from 1, and the terminator never matches, so a c of 0 finds nothing.
  if (!text || n < 1) return nullptr;
  const char cc = static_cast<char>(c);
  for (const char* p = text; *p; ++p)
    if (*p == cc && --n == 0) return const_cast<char*>(p);
  return nullptr;
}

int str_chr_count(const char* text, int c) {
  if (!text) return 0;
  int k = 0;
  // The terminator is not counted, so a c of 0 gives 0.
  for (const char* p = text; *p; ++p) k += *p == static_cast<char>(c);
  return k;
}

int str_count_chrs(const char* text, const char* set) {
  if (!text || !set) return 0;
  int k = 0;
  for (const char* p = text; *p; ++p) k += strchr(set, *p) != nullptr;
  return k;
}

int str_sep_list_find(const char* word, const char* list, int sep) {
  if (!word || !list) return -1;
  const size_t m = strlen(word);
  // Each round takes the item up to the next sep or the end of the list: for word "bb" in
  // "a|bb|ccc" the item "a" fails on length and "bb" matches, so the result is 0.
  for (const char* p = list;;) {
    const char* end = strchr(p, static_cast<char>(sep));
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n == m && memcmp(p, word, m) == 0) return 0;
    // With sep 0, strchr finds the terminator, so the whole list is one item and the loop stops
    // after it.
    if (!end || sep == 0) return -1;
    p = end + 1;
  }
}

int str_zz_find(const char* list, const char* text) {
  if (!list || !text) return -1;
  int i = 0;
  // An empty item marks the list's end, so an empty text is never found.
  for (const char* p = list; *p; p += strlen(p) + 1, ++i)
    if (strcmp(p, text) == 0) return i;
  return -1;
}

char* str_sep_str(char** cursor, const char* sep) {
  if (!cursor || !*cursor || !sep || !*sep) return nullptr;
  char* tok = *cursor;
  // The token is cut by writing a terminator over the separator's first byte, which changes the
  // caller's text.
  char* hit = strstr(tok, sep);
  if (hit) {
    *hit = 0;
    *cursor = hit + strlen(sep);
  } else {
    *cursor = nullptr;
  }
  return tok;
}

char* str_skip_utf8_bom(const char* text) {
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  // The && chain stops at the first mismatch, so a text shorter than three bytes is never read
  // past its terminator.
  if (u && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) text += 3;
  return const_cast<char*>(text);
}

char* str_skip_nonblank(const char* text) {
  if (!text) return nullptr;
  while (*text && !str_is_space_chr(static_cast<unsigned char>(*text))) ++text;
  return const_cast<char*>(text);
}

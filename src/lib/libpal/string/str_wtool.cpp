// Trimming, in-place cutting and bounded adding.
#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// Keeps the bytes for which `drop` is false; returns the text.
template <typename Pred>
char* keep_if_not(char* text, Pred drop) {
  // Compacts in place: the write pointer never passes the read pointer, so each kept byte moves at
  // most once; a null text comes back null.
  if (!text) return text;
  char* w = text;
  for (const char* r = text; *r; ++r)
    if (!drop(static_cast<unsigned char>(*r))) *w++ = *r;
  *w = 0;
  return text;
}

// Strips trailing bytes below 128 for which `drop` is true.
template <typename Pred>
char* rtrim_if(char* text, Pred drop) {
  // A byte of 128 or more also ends the trim, so trailing non-ASCII bytes are never removed.
  if (!text) return text;
  size_t n = strlen(text);
  while (n > 0) {
    const unsigned char ch = static_cast<unsigned char>(text[n - 1]);
    if (ch >= 128 || !drop(ch)) break;
    text[--n] = 0;
  }
  return text;
}

// The zero test matters because strchr finds a set's terminator, so without it NUL would count as
// a member; a null set matches nothing.
bool in_set(const char* set, unsigned char ch) { return ch && set && strchr(set, ch); }

}  // namespace

bool str_is_space_chr(int ch) { return ch == ' ' || (ch >= 9 && ch <= 13); }
bool str_is_quote_chr(int ch) { return ch == '"' || ch == '\''; }

char* str_trim_imp(char* text, bool (*test)(int), int c) {
  if (!text) return text;
  // Bytes of 128 or more are never stripped, and a c of 0 matches nothing, since no byte before
  // the terminator is 0.
  auto strip = [&](unsigned char ch) { return ch < 128 && ((test && test(ch)) || ch == c); };
  size_t n = strlen(text);
  while (n > 0 && strip(static_cast<unsigned char>(text[n - 1]))) text[--n] = 0;
  // The end is cut first, so the leading scan stops at n; the memmove carries the terminator (n -
  // i + 1 bytes), e.g. "  ab " gives n 4 and i 2, and moves "ab" plus NUL.
  size_t i = 0;
  while (i < n && strip(static_cast<unsigned char>(text[i]))) ++i;
  if (i) memmove(text, text + i, n - i + 1);
  return text;
}

char* str_trim(char* text) { return str_trim_imp(text, str_is_space_chr, 0); }
char* str_trim_quotes(char* text) { return str_trim_imp(text, str_is_quote_chr, 0); }
char* str_trim_chr(char* text, int c) { return str_trim_imp(text, nullptr, c); }

char* str_rtrim_set(char* text, const char* set) {
  return rtrim_if(text, [set](unsigned char ch) { return in_set(set, ch); });
}
// Newline and carriage return are not in this set, so unlike str_trim they stay.
char* str_rtrim_blank(char* text) { return str_rtrim_set(text, " \t\v\f"); }
char* str_rtrim_chr(char* text, int c) {
  return rtrim_if(text, [c](unsigned char ch) { return ch == static_cast<unsigned char>(c); });
}

char* str_del_chrs(char* text, const char* set) {
  return keep_if_not(text, [set](unsigned char ch) { return in_set(set, ch); });
}

// Same result as str_del_chrs, but with one pass over the text for each set character.
char* str_del_chrs2(char* text, const char* set) {
  if (!text || !set) return text;
  for (const char* s = set; *s; ++s) str_del_chr(text, *s);
  return text;
}

char* str_del_chr(char* text, int c) {
  const auto cc = static_cast<unsigned char>(c);
  return keep_if_not(text, [cc](unsigned char ch) { return ch == cc; });
}

// Removes only the last occurrence of c; the *p test stops a c of 0, which strrchr finds at the
// terminator, from doing anything.
char* str_rdelchar(char* str, int c) {
  // clang-format off
  OS_ASSERT(str!=NULL);
  // clang-format on
  if (char* p = strrchr(str, static_cast<char>(c)); p && *p) memmove(p, p + 1, strlen(p + 1) + 1);
  return str;
}

// Collapses each run of c to one by comparing with the last byte written, not read, e.g. "a///b"
// with '/' becomes "a/b".
char* str_squeeze_chr(char* text, int c) {
  if (!text) return text;
  const char cc = static_cast<char>(c);
  char* w = text;
  for (const char* r = text; *r; ++r)
    if (*r != cc || w == text || w[-1] != cc) *w++ = *r;
  *w = 0;
  return text;
}

char* str_strip_ends(char* text) {
  if (!text) return text;
  const size_t n = strlen(text);
  // Two bytes or fewer leave nothing between the ends, so the result is empty; "'ab'" (n 4) moves
  // two bytes and ends at index 2, giving "ab".
  if (n <= 2) {
    text[0] = 0;
    return text;
  }
  memmove(text, text + 1, n - 2);
  text[n - 2] = 0;
  return text;
}

char* str_strip_pair(char* text, int first, int last) {
  return str_is_enclosed(text, first, last) ? str_strip_ends(text) : text;
}

char* str_del_suffix(char* text, const char* suffix) {
  if (str_ends_with(text, suffix)) text[strlen(text) - strlen(suffix)] = 0;
  return text;
}

char* str_del_range(char* text, size_t offset, size_t n) {
  if (!text) return text;
  const size_t len = strlen(text);
  // An offset at or past the end changes nothing; n is clamped to the rest, e.g. "abcdef" with
  // offset 2 and n 10 gives n 4 and "ab".
  if (offset >= len) return text;
  n = std::min(n, len - offset);
  memmove(text + offset, text + offset + n, len - offset - n + 1);
  return text;
}

char* str_del_range_copy(char* out, size_t size, const char* text, size_t offset, size_t n) {
  if (!out || size == 0) return out;
  if (!text) {
    out[0] = 0;
    return out;
  }
  const size_t len = strlen(text);
  // Both clamps keep text + offset + n within the text, so the tail appended below is at most the
  // empty string at its end.
  offset = std::min(offset, len);
  n = std::min(n, len - offset);
  str_safecopy_imp(out, size, text, static_cast<long>(offset), 0);
  str_safecat_imp(out, size, text + offset + n, -1, 0);
  return out;
}

int str_del_first_str(char* text, const char* sub) {
  // An empty sub is refused because strstr would match it at the start; 1 means one occurrence was
  // removed.
  if (!text || !sub || !*sub) return 0;
  char* p = strstr(text, sub);
  if (!p) return 0;
  const size_t m = strlen(sub);
  memmove(p, p + m, strlen(p + m) + 1);
  return 1;
}

char* str_reverse(char* text) {
  if (text) std::reverse(text, text + strlen(text));
  return text;
}

char* str_tolower(char* text) {
  for (char* p = text; p && *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}

char* str_toupper(char* text) {
  for (char* p = text; p && *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

// explicit_bzero is not dropped by the optimizer; afterwards the text reads as empty.
char* str_wipe(char* text) {
  if (text) explicit_bzero(text, strlen(text));
  return text;
}

int str_add_chr_not_exist_tail(char* text, size_t size, int c) {
  if (!text) return -1;
  const size_t len = strnlen(text, size);
  // The usable size: 0 when the buffer is too small or holds no terminator,
  // which the check below refuses.
  const size_t slen = (size < 2 || len >= size) ? 0 : size;
  // clang-format off
  CHK_ASSERT(len+1 <= slen || slen >= 2, -1);
  // clang-format on
  const char cc = static_cast<char>(c);
  // c is already the last character, so nothing is added.
  if (len > 0 && text[len - 1] == cc) return 0;
  // A full buffer (len + 1 == size) gets c in place of its last character instead, e.g. size 4
  // holding "abc" becomes "ab" followed by c.
  if (len + 1 == slen) {
    text[len - 1] = cc;
    return 0;
  }
  text[len] = cc;
  text[len + 1] = 0;
  return 0;
}

int str_add_head(char* text, size_t size, const char* head) {
  if (!text || size == 0 || !head) return -1;
  // The old text is copied first because head is written over the same buffer.
  char* old = os_strndup(text, size);
  if (!old) return -1;
  int r = str_safecopy(text, size, head);
  if (!r) r = str_safecat(text, size, old);
  os_free(old);
  return r;
}

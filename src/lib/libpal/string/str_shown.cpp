/*
 * Turns raw bytes into their shown form one piece at a time. named picks the escapes that depend
 * on the mode, piece_of builds the piece for the bytes at a position, and str_shown_imp writes
 * pieces until one does not fit while it adds up the size the whole form needs. str_shown_dup
 * calls str_shown_imp twice, first to measure and then to write into an allocation of exactly that
 * size.
 */
#include "libpal/string/str_shown.h"

#include <cstdint>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_utf.h"

namespace {

// The escape of one control byte, or null when the mode shows it as it is.
// last: the byte ends the text.
const char* named(unsigned char c, int mode, bool last) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return mode == STR_SHOWN_WORD || mode == STR_SHOWN_MESSAGE ? "\\t" : nullptr;
    case '\n':
      // Only MESSAGE keeps a final newline as it is; LINE keeps every newline, and the other modes
      // escape them all.
      if (mode == STR_SHOWN_MESSAGE) return last ? nullptr : "\\n";
      return mode == STR_SHOWN_LINE ? nullptr : "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '\\':
      return mode != STR_SHOWN_WORD ? nullptr : "\\\\";
    default:
      return nullptr;
  }
}

// The bytes at p as they are shown (into piece, up to 4 bytes plus NUL):
// returns how many bytes of the text they stand for.
size_t piece_of(const char* p, size_t left, int mode, char* piece) {
  const auto c = static_cast<unsigned char>(*p);
  if (const char* n = named(c, mode, left == 1)) {
    // Each name is two characters, so copying 3 bytes takes its terminator along.
    memcpy(piece, n, 3);
    return 1;
  }
  if (c >= 0x20 && c < 0x7f) {
    piece[0] = *p, piece[1] = 0;
    return 1;
  }
  // A tab or newline gets here only when the mode keeps it as it is.
  if (c == '\t' || c == '\n') {
    piece[0] = *p, piece[1] = 0;
    return 1;
  }
  uint32_t cp = 0;
  const size_t len = c >= 0x80 ? utf8_get_char(p, left, &cp) : 0;
  // Single bytes and C1 controls (code points below 0xA0) fall through to the octal escape.
  if (len > 1 && cp >= 0xa0) {
    memcpy(piece, p, len);
    piece[len] = 0;
    return len;
  }
  // The escape uses three octal digits of the byte: ESC (27) gives 0, 3, 3, so "\033".
  piece[0] = '\\';
  piece[1] = static_cast<char>('0' + (c >> 6));
  piece[2] = static_cast<char>('0' + (c >> 3 & 7));
  piece[3] = static_cast<char>('0' + (c & 7));
  piece[4] = 0;
  return 1;
}

}  // namespace

size_t str_shown_imp(const char* text, size_t length, char* out, size_t size, int mode) {
  size_t need = 1, used = 0;
  bool cut = false;
  for (size_t i = 0; text && i < length;) {
    char piece[8];
    i += piece_of(text + i, length - i, mode, piece);
    const size_t n = strlen(piece);
    need += n;
    // cut latches, so once a piece is dropped no later, shorter piece is written and out stays a
    // prefix of the shown form; the condition used + n < size keeps one byte free for the
    // terminator.
    if (out && !cut && used + n < size) {
      memcpy(out + used, piece, n);
      used += n;
    } else {
      cut = true;
    }
  }
  if (out && size) out[used] = 0;
  return need;
}

int str_shown_differs(const char* text, int mode) {
  if (!text) return 0;
  const size_t n = strlen(text);
  for (size_t i = 0; i < n;) {
    char piece[8];
    const size_t took = piece_of(text + i, n - i, mode, piece);
    if (strlen(piece) != took || memcmp(piece, text + i, took) != 0) return 1;
    i += took;
  }
  return 0;
}

char* str_shown_dup(const char* text, int mode) {
  const size_t n = text ? strlen(text) : 0;
  const size_t need = str_shown_imp(text, n, nullptr, 0, mode);
  auto* out = static_cast<char*>(os_malloc(need));
  if (out) str_shown_imp(text, n, out, need, mode);
  return out;
}

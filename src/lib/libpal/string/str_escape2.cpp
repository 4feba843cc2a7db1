// JSON string and CSV field escaping for structured log records.
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace {

size_t json_piece(unsigned char c, char* piece) {
  const char* named = nullptr;
  switch (c) {
    case '"':
      named = "\\\"";
      break;
    case '\\':
      named = "\\\\";
      break;
    case 8:
      named = "\\b";
      break;
    case 9:
      named = "\\t";
      break;
    case 10:
      named = "\\n";
      break;
    case 12:
      named = "\\f";
      break;
    case 13:
      named = "\\r";
      break;
    default:
      break;
  }
  if (named) {
    // Copies both escape characters and the terminator.
    memcpy(piece, named, 3);
    return 2;
  }
  if (c < 32) {
    snprintf(piece, 7, "\\u00%02X", c);
    return 6;
  }
  // Bytes 32 and above, 127 included, pass unchanged, so multi-byte UTF-8 sequences are copied as
  // they are.
  piece[0] = static_cast<char>(c), piece[1] = 0;
  return 1;
}

}  // namespace

// Same two-pass scheme as the backslash escaper. A null out measures only, and an overflow empties
// out and returns the count so far.
size_t str_escape_json_imp(const char* text, size_t length, char* out, size_t size) {
  size_t need = 1;
  if (out && size) out[0] = 0;
  for (size_t i = 0; text && i < length; ++i) {
    char piece[8];
    const size_t n = json_piece(static_cast<unsigned char>(text[i]), piece);
    need += n;
    if (out && size && str_safencat(out, size, piece, static_cast<long>(n)) != 0) {
      out[0] = 0;
      return need;
    }
  }
  return need;
}

char* str_escape_json(const char* text, char* dst, size_t size) {
  // clang-format off
  OS_ASSERT(dst!=NULL);
  // clang-format on
  if (size) dst[0] = 0;
  if (!text || !*text) return dst;
  str_escape_json_imp(text, strlen(text), dst, size);
  return dst;
}

char* str_escape_json_dup(const char* text) {
  // A null text gives a new "". An empty text gives a 1-byte "" through the sizing pass.
  if (!text) return os_strdup("");
  const size_t len = strlen(text), need = str_escape_json_imp(text, len, nullptr, 0);
  char* out = static_cast<char*>(os_malloc(need));
  if (out) str_escape_json_imp(text, len, out, need);
  return out;
}

char* str_escape_csv_imp(const char* text, char* out, size_t size) {
  if (size) out[0] = 0;
  if (!text || !*text) return out;
  // nsize is the escaped length plus its terminator. The check asks for 2 bytes more so that
  // quotes fit.
  const size_t len = strlen(text), nsize = str_escape_json_imp(text, len, nullptr, 0), dsize = size;
  // clang-format off
  CHK_ASSERT(dsize >= (nsize + 2), out);
  // clang-format on
  const bool quote = strchr(text, ',') && text[0] != '"';
  char* body = quote ? out + 1 : out;
  // The body is written one byte in, after the opening quote. Its terminator lands at out[nsize],
  // where the closing quote then goes. "a,b" has nsize 4 and becomes "\"a,b\"" in 6 bytes.
  str_escape_json_imp(text, len, body, nsize);
  if (quote) {
    out[0] = '"';
    out[nsize] = '"';
    out[nsize + 1] = 0;
  }
  return out;
}

char* str_escape_csv(const char* text, char* out, size_t size) { return str_escape_csv_imp(text, out, size); }

char* str_escape_csv_dup(const char* text) {
  if (!text) return os_strdup("");
  // The two extra bytes are always allocated, whether or not the field ends up quoted.
  const size_t size = str_escape_json_imp(text, strlen(text), nullptr, 0) + 2;
  char* out = static_cast<char*>(os_malloc(size));
  if (out) str_escape_csv_imp(text, out, size);
  return out;
}

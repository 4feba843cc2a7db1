// C backslash escapes: escaping control characters for display and saved
// lists, and decoding escaped names.
#include "libpal/string/str_escape.h"

#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

namespace {

// The escape of one byte into piece (at most 3 bytes with terminator);
// returns its length.
size_t tab_piece(unsigned char c, char* piece) {
  // Letter escapes exist only for 0, 8, 9, 10, 12 and 13. Other control bytes get a zero entry, so
  // the raw byte follows the backslash.
  static const char kLetters[32] = {'0', 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r'};
  // Bytes 32 and above pass unchanged, 127 and above included, except the backslash.
  if (c >= 32 && c != '\\') {
    piece[0] = static_cast<char>(c), piece[1] = 0;
    return 1;
  }
  piece[0] = '\\';
  // Byte 9 gives "\t", a backslash gives "\\", and byte 1 gives a backslash followed by the raw
  // byte 1.
  piece[1] = c == '\\' ? '\\' : (kLetters[c] ? kLetters[c] : static_cast<char>(c));
  piece[2] = 0;
  return 2;
}

// Decodes the whole text; the bytes may include NULs.
std::string unescape_all(const char* text) {
  std::string out;
  const char* p = text;
  // Stops at the -1 that marks the terminator. A decoded NUL from "\0" is kept inside the string.
  for (int c; (c = str_unescape_get_chr(&p)) >= 0;) out += static_cast<char>(c & 0xFF);
  return out;
}

}  // namespace

// need starts at 1 for the terminator and adds each piece's length. With a null out it returns the
// full size needed. When a piece does not fit, out is emptied and the count so far is returned.
size_t str_escape_tab_imp(const char* text, size_t length, char* out, size_t size) {
  size_t need = 1;
  if (out && size) out[0] = 0;
  for (size_t i = 0; text && i < length; ++i) {
    char piece[3];
    const size_t n = tab_piece(static_cast<unsigned char>(text[i]), piece);
    need += n;
    if (out && size && str_safencat(out, size, piece, static_cast<long>(n)) != 0) {
      out[0] = 0;
      return need;
    }
  }
  return need;
}

char* str_escape_tab_buf(const char* text, char* dst, size_t size) {
  // clang-format off
  OS_ASSERT(dst!=NULL);
  // clang-format on
  if (size) dst[0] = 0;
  // An empty text skips the escaping and leaves dst as "".
  if (!text || !*text) return dst;
  str_escape_tab_imp(text, strlen(text), dst, size);
  return dst;
}

char* str_escape_tab_ndup(const char* text, size_t length) {
  if (!text || length == 0) return os_strdup("");
  // The first pass only measures, so the allocation is exact for the second pass that writes.
  const size_t need = str_escape_tab_imp(text, length, nullptr, 0);
  char* out = static_cast<char*>(os_malloc(need));
  if (out) str_escape_tab_imp(text, length, out, need);
  return out;
}

char* str_escape_tab_dup(const char* text) { return str_escape_tab_ndup(text, text ? strlen(text) : 0); }

char* str_escape_tab_zz_buf(const char* list, int max, char* out, size_t size) {
  int end = str_zz_len(list, max);
  if (end < 0) {
    LOG_ERR("[%s] error: not zz end\n", list);
    pl_dump_stack();
    end = 0;
    list = "";
  }
  if (size) out[0] = 0;
  // end + 2 makes the escaping cover the list through its final NUL pair. An empty or broken list
  // escapes the two NULs of the literal "\0" (its NUL and its terminator), giving "\0\0".
  str_escape_tab_imp(end ? list : "\0", static_cast<size_t>(end) + 2, out, size);
  return out;
}

int str_unescape_get_chr(const char** cursor) {
  const char* p = *cursor;
  if (*p == 0) return -1;
  if (*p != '\\') {
    *cursor = p + 1;
    return static_cast<unsigned char>(*p);
  }
  ++p;
  const int c = static_cast<unsigned char>(*p);
  // Stepping past the backslash first makes c the escape letter.
  if (c == 0) {  // a trailing backslash stands for itself
    *cursor = p;
    return '\\';
  }
  ++p;
  int v;
  switch (c) {
    case '"':
    case '\'':
    case '?':
    case '\\':
      v = c;
      break;
    case 'a':
      v = 7;
      break;
    case 'b':
      v = 8;
      break;
    case 'e':
      v = 27;
      break;
    case 'f':
      v = 12;
      break;
    case 'n':
      v = 10;
      break;
    case 'r':
      v = 13;
      break;
    case 't':
      v = 9;
      break;
    case 'v':
      v = 11;
      break;
    case 'x':
    case 'u':
    case 'U': {
      // Reads every following hex digit with no limit, so excess high digits shift out. "\x41"
      // gives 65.
      uint32_t h = 0;
      for (int d; (d = str_hex_val_tab()[static_cast<unsigned char>(*p)]) >= 0; ++p)
        h = h << 4 | static_cast<uint32_t>(d);
      // Masking to 31 bits keeps the result non-negative, so it can never equal the -1 end mark.
      v = static_cast<int>(h & 0x7FFFFFFF);
      break;
    }
    default:
      // Octal takes one to three digits, so "\101" gives 65 and "\0" gives a NUL byte.
      if (c >= '0' && c <= '7') {
        v = c - '0';
        for (int i = 1; i < 3 && *p >= '0' && *p <= '7'; ++i, ++p) v = v * 8 + (*p - '0');
        break;
      }
      if (c >= 32 && c < 127) {
        LOG_ERR("unknown escape sequence: '\\%c'\n", c);
      } else {
        LOG_ERR("unknown escape sequence: '\\x%x'", static_cast<unsigned>(c));
      }
      pl_dump_stack();
      // An unknown escape such as "\q" gives 'q'.
      v = c;
  }
  *cursor = p;
  return v;
}

char* str_unescape_cstr_buf(const char* text, char* out, size_t size, int* length_out) {
  if (size) out[0] = 0;
  // Until decoding succeeds, out is "" and the reported length is 1, terminator counted.
  if (length_out) *length_out = 1;
  if (!text) return out;
  const std::string s = unescape_all(text);
  // The size check comes after decoding, so out stays "" when the result does not fit.
  if (s.size() + 1 > size) {
    LOG_ERR("blen=%d error: too small\n", static_cast<int>(size));
    pl_dump_stack();
    return out;
  }
  memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  if (length_out) *length_out = static_cast<int>(s.size() + 1);
  return out;
}

char* str_unescape_cstr_dup(const char* text, int* length_out) {
  if (length_out) *length_out = 1;
  if (!text) return nullptr;
  const std::string s = unescape_all(text);
  if (length_out) *length_out = static_cast<int>(s.size() + 1);
  // An empty result gives null even though *length_out is 1.
  if (s.empty()) return nullptr;
  char* out = static_cast<char*>(os_malloc(s.size() + 1));
  if (!out) return nullptr;
  memcpy(out, s.data(), s.size() + 1);
  return out;
}

char* str_unescape_cstr_inplace(char* text, int* length_out) {
  if (length_out) *length_out = 1;
  if (!text) return text;
  const std::string s = unescape_all(text);  // never longer than the text
  memcpy(text, s.data(), s.size());
  text[s.size()] = 0;
  if (length_out) *length_out = static_cast<int>(s.size() + 1);
  return text;
}

char* str_unescape_cstr_unquote_dup(const char* text) {
  char* s = str_unescape_cstr_dup(text, nullptr);
  if (!s) return s;
  const size_t n = strlen(s);
  // The quotes are tested after decoding, so an escaped \" at each end counts too.
  if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
    // Shifts the n - 2 inner bytes left over the opening quote. The closing quote is then
    // overwritten by the terminator.
    memmove(s, s + 1, n - 2);
    s[n - 2] = 0;
  }
  return s;
}

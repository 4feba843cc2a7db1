// Percent-encoding and decoding of URIs and URL arguments.
#include <array>
#include <cstring>
#include <string_view>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hex.h"

namespace {

using uri_class = std::array<bool, 256>;

// Marks the bytes that a row writes as "%XX". Bytes 0..31 and 127..255 are always marked. Strict
// mode also marks every byte except letters, digits and "-._~". The extra characters are added
// last.
constexpr uri_class make_class(std::string_view extra, bool strict) {
  uri_class c{};
  for (int b = 0; b < 256; ++b) {
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    c[b] = b < 32 || b >= 127 || (strict && !alnum && b != '-' && b != '.' && b != '_' && b != '~');
  }
  for (char x : extra) c[static_cast<unsigned char>(x)] = true;
  return c;
}

// The order must match the STR_URI_ROW_* values, which index this table.
constexpr std::array<uri_class, 4> kClasses = {
    make_class(" #%?", false),
    make_class(" #%&+;=?", false),
    make_class("", true),
    make_class(" \"#%'", false),
};

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

size_t str_escape_uri_imp(char* out, const char* data, size_t length, int row) {
  // Masking with 3 maps any row onto one of the four classes; row 5 acts as row 1.
  const uri_class& cls = kClasses[static_cast<size_t>(row) & 3];
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (cls[b]) {
      // Upper-case hex is used, so a space becomes "%20".
      if (out) out[n] = '%', out[n + 1] = kHex[b >> 4], out[n + 2] = kHex[b & 15];
      n += 3;
    } else {
      if (out) out[n] = static_cast<char>(b);
      ++n;
    }
  }
  if (out) out[n] = 0;
  // The count includes the terminator, so the sizing pass gives the allocation size directly.
  return n + 1;
}

// text must not be null. out is emptied before the size check, so it is left "" when -1 is
// returned.
int str_escape_url_args(const char* text, char* out, size_t size) {
  if (size) out[0] = 0;
  const size_t len = strlen(text);
  const size_t rlen = str_escape_uri_imp(nullptr, text, len, STR_URI_ROW_ARGS);
  const size_t bsize = size;
  // clang-format off
  CHK_ASSERT(rlen<=bsize, -1);
  // clang-format on
  str_escape_uri_imp(out, text, len, STR_URI_ROW_ARGS);
  return 0;
}

char* str_escape_url_args_dup(const char* text) {
  const size_t len = strlen(text);
  char* out = static_cast<char*>(os_malloc(str_escape_uri_imp(nullptr, text, len, STR_URI_ROW_ARGS)));
  if (out) str_escape_uri_imp(out, text, len, STR_URI_ROW_ARGS);
  return out;
}

void str_unescape_uri_imp(const char* text, char* out, int mode) {
  const bool stop_at_query = mode == STR_UNESC_URI || mode == STR_UNESC_REESCAPE;
  // state is 0 for plain text, 1 after a '%', and 2 after the first hex digit, which is held in
  // first.
  int state = 0, first = 0;
  size_t o = 0;
  for (const char* p = text;; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (state == 0) {
      if (c == '%') {
        state = 1;
      } else {
        out[o++] = static_cast<char>(c);
        // The terminator is copied before returning, so out is always terminated.
        if (c == 0) return;
        // The '?' is written before decoding stops.
        if (c == '?' && stop_at_query) break;
      }
    } else if (state == 1) {
      const int h = str_hex_val_tab()[c];
      if (h >= 0) {
        first = h;
        state = 2;
      } else {
        // "%g1" gives "g1": only the '%' goes, and the next byte is read as plain text.
        out[o++] = static_cast<char>(c);  // the '%' is dropped
        if (c == 0) return;
        state = 0;
      }
    } else {
      const int h = str_hex_val_tab()[c];
      state = 0;
      if (h < 0) {
        // "a%4zb" gives "ab": the '%', the digit and the bad byte are all dropped. At a
        // terminator, the loop exits so that out[o] is written.
        if (c == 0) break;  // the broken sequence goes, the terminator stays
        continue;
      }
      const auto b = static_cast<unsigned char>(first << 4 | h);
      // In mode 4, "%41" gives 'A', but "%20" or "%0a" is written back with its digits as typed.
      if (mode == STR_UNESC_REESCAPE && b != '?' && (b < 38 || b > 126)) {
        // p[-1] is the first hex digit as it appeared in the input.
        out[o++] = '%', out[o++] = p[-1], out[o++] = static_cast<char>(c);
        continue;
      }
      out[o++] = static_cast<char>(b);
      if (b == '?' && stop_at_query) break;
    }
  }
  out[o] = 0;
}

int str_unescape_url_args(const char* text, char* out, size_t size) {
  // Decoding never lengthens the text, so strlen + 1 bytes are always enough.
  const size_t len = strlen(text) + 1, bsize = size;
  // clang-format off
  CHK_ASSERT(len<=bsize, -1);
  // clang-format on
  str_unescape_uri_imp(text, out, STR_UNESC_ARGS);
  return 0;
}

const char* str_url_arg_fault(const char* text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (const char* p = text ? strchr(text, '%') : nullptr; p; p = strchr(p + 1, '%')) {
    // The decoder drops such a '%' with what follows it, or keeps the
    // character after it: either way not what was typed ("%%" included).
    if (!hex(p[1]) || !hex(p[2])) return "holds a '%' that does not start two hexadecimal digits";
    // A "%00" would decode to a NUL and cut the value short.
    if (p[1] == '0' && p[2] == '0') return "holds %00";
  }
  return nullptr;
}

int str_unescape_uri(const char* text, char* out, size_t size) {
  const size_t len = strlen(text) + 1, bsize = size;
  // clang-format off
  CHK_ASSERT(len<=bsize, -1);
  // clang-format on
  str_unescape_uri_imp(text, out, STR_UNESC_URI);
  return 0;
}

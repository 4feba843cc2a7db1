// Which case values a new EWF image's header holds as typed. The header is
// text whose fields are separated by tabs and whose lines by line breaks,
// stored as UTF-16: a control character would split or end a field (and
// shift every field after it), an escape sequence would be replayed by
// every reader that prints the header, and bytes that are not UTF-8 would
// be converted into something else. The header is evidence: such a value
// is refused, never stored changed.
#include <cstring>

#include "libblock/bd_smif.h"
#include "libpal/string/str_utf.h"

const char* smif_header_value_check(const char* value) {
  const size_t len = strlen(value);
  if (len > kSmifHeaderValueMax) return "is longer than the image header holds";
  for (size_t i = 0; i < len;) {
    uint32_t cp = 0;
    const size_t n = utf8_get_char(value + i, len - i, &cp);
    if (n == 0) return "is not UTF-8 text";
    // C0, DEL and C1: line breaks, tabs, escapes and the like.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "holds a control character";
    i += n;
  }
  return nullptr;
}

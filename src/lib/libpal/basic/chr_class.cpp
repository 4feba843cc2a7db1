/*
 * Tests that every byte of a text lies in one of the requested ASCII classes, failing at the first
 * that does not.
 */
#include "libpal/basic/chr_class.h"

namespace {

// With flags 0 no byte passes, so only the empty text gives 1.
bool in_class(unsigned char c, int flags) {
  const bool digit = c >= '0' && c <= '9';
  if ((flags & STR_CHR_ALPHA) && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return true;
  if ((flags & STR_CHR_DIGIT) && digit) return true;
  if ((flags & STR_CHR_XDIGIT) && (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return true;
  return false;
}

}  // namespace

int str_is_chr_class(const char* text, int flags) {
  if (!text) return 0;
  for (const char* p = text; *p; p++) {
    if (!in_class(static_cast<unsigned char>(*p), flags)) return 0;
  }
  return 1;
}

/*
 * Searches buffers for byte patterns. mem_find_qs slides a window using a quick-search shift table
 * keyed on the byte just past the window. mem_find_mask tests every position and lets '?' mask
 * positions match any byte. mem_find_hex decodes hex text and picks the plain search when the text
 * has no '?' and the mask search otherwise, freeing the decoded copies in both cases.
 */
#include "libpal/memory/mem_find.h"

#include <cstdint>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_hex.h"

const void* mem_find_qs(const void* buf, size_t len, const void* pat, size_t pat_len) {
  if (!buf || !pat || pat_len == 0 || pat_len > len) return nullptr;
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  const uint8_t* p = static_cast<const uint8_t*>(pat);
  size_t shift[256];
  // A byte absent from the pattern moves the window past it: shift pat_len + 1.
  for (size_t& s : shift) s = pat_len + 1;
  // Later positions overwrite earlier ones, so each byte keeps its rightmost shift: for "abca",
  // 'a' shifts 1, 'b' 3, 'c' 2.
  for (size_t i = 0; i < pat_len; ++i) shift[p[i]] = pat_len - i;
  for (size_t pos = 0; pos + pat_len <= len;) {
    if (memcmp(b + pos, p, pat_len) == 0) return b + pos;
    // With the window at the buffer's end there is no next byte to read a shift from.
    if (pos + pat_len >= len) break;
    pos += shift[b[pos + pat_len]];
  }
  return nullptr;
}

const void* mem_find_qs_str(const void* buf, size_t len, const char* pat) {
  return pat ? mem_find_qs(buf, len, pat, strlen(pat)) : nullptr;
}

const void* mem_find_mask(const void* buf, size_t len, const void* pat, size_t pat_len, const char* mask) {
  if (!buf || !pat || pat_len == 0) return nullptr;
  if (mask && strlen(mask) < pat_len) return nullptr;
  // Rejects a buf + len that wraps around the address space.
  if (reinterpret_cast<uintptr_t>(buf) + len < reinterpret_cast<uintptr_t>(buf)) return nullptr;
  if (pat_len > len) return nullptr;
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  const uint8_t* p = static_cast<const uint8_t*>(pat);
  for (size_t pos = 0; pos + pat_len <= len; ++pos) {
    size_t i = 0;
    while (i < pat_len && ((mask && mask[i] == '?') || b[pos + i] == p[i])) ++i;
    if (i == pat_len) return b + pos;
  }
  return nullptr;
}

const void* mem_find_bytes(const void* buf, size_t len, const void* pat, size_t pat_len) {
  return mem_find_mask(buf, len, pat, pat_len, nullptr);
}

const void* mem_find_hex(const void* buf, size_t len, const char* hex) {
  if (!hex) return nullptr;
  const void* found = nullptr;
  // Text without '?' decodes to a plain byte string, so the quick search applies.
  if (!strchr(hex, '?')) {
    int n = 0;
    uint8_t* bytes = str_hex_decode_bin_dup(hex, &n);
    if (bytes && n > 0) found = mem_find_qs(buf, len, bytes, static_cast<size_t>(n));
    os_free(bytes);
    return found;
  }
  uint8_t* bytes = nullptr;
  char* mask = nullptr;
  int n = 0;
  if (str_hex_mask_decode_dup(hex, &bytes, &n, &mask) > 0 && n > 0)
    found = mem_find_mask(buf, len, bytes, static_cast<size_t>(n), mask);
  os_free(bytes);
  os_free(mask);
  return found;
}

/*
 * Converts arrays of 1-, 4- or 8-byte words into a comma-separated hex line and back. Put walks
 * the fields in order and appends each value. Get first checks the total value count, then parses
 * every value into a temporary vector, and writes all of them back only after every value has
 * parsed, so the caller's memory changes only on success. Both sides must describe the fields
 * identically and in the same order.
 */
#include "libpal/hash/hash_state_text.h"

#include <cstring>
#include <vector>

#include "libpal/pal_log.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"

namespace {
// A width other than 1, 4 or 8 reads as 0 here and writes nothing in store. memcpy allows
// unaligned addresses.
uint64_t load(const void* p, uint8_t width) {
  uint64_t v = 0;
  if (width == 1) v = *static_cast<const uint8_t*>(p);
  if (width == 4) std::memcpy(&v, p, 4), v &= 0xFFFFFFFFu;
  if (width == 8) std::memcpy(&v, p, 8);
  return v;
}

void store(void* p, uint8_t width, uint64_t v) {
  if (width == 1) *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v);
  if (width == 4) {
    const auto w = static_cast<uint32_t>(v);
    std::memcpy(p, &w, 4);
  }
  if (width == 8) std::memcpy(p, &v, 8);
}

// One field: [begin, end) must be 1..16 hex digits whose value fits `width`.
bool parse_field(const char* begin, const char* end, uint8_t width, uint64_t* out) {
  if (begin == end) return false;
  // The largest value the width can hold, e.g. 0xFF for width 1. Width 8 is special-cased because
  // shifting by 64 is undefined.
  const uint64_t max = width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
  uint64_t v = 0;
  for (const char* c = begin; c < end; ++c) {
    const unsigned d = str_hex_val(static_cast<unsigned char>(*c));
    if (d > 15) return false;
    // Rejects the value before the shift would lose bits. For width 1, "1ff" fails at its third
    // digit because v is then 0x1f, which exceeds 0xf.
    if (v > (max >> 4)) return false;
    v = (v << 4) | d;
  }
  if (v > max) return false;
  *out = v;
  return true;
}
}  // namespace

int hash_state_text_put(char* out, size_t size, const hash_text_field* fields, size_t nfields) {
  if (!out || size == 0) return -1;
  // Emptied first because values are appended with strcat_printf.
  out[0] = '\0';
  const char* sep = "";
  for (size_t f = 0; f < nfields; ++f) {
    const auto* base = static_cast<const uint8_t*>(fields[f].p);
    for (size_t i = 0; i < fields[f].count; ++i) {
      const uint64_t v = load(base + i * fields[f].width, fields[f].width);
      // The separator goes before the value: the longest text fits its size
      // exactly, without room for a trailing comma.
      if (strcat_printf(out, size, "%s%llx", sep, static_cast<unsigned long long>(v)) < 0) {
        out[0] = '\0';
        return -1;
      }
      sep = ",";
    }
  }
  return 0;
}

int hash_state_text_get(const char* text, const hash_text_field* fields, size_t nfields) {
  if (!text) return -1;
  size_t want = 0;
  // The text must hold exactly the sum of all field counts. Commas plus one gives the value count,
  // so even an empty text counts as one value.
  for (size_t f = 0; f < nfields; ++f) want += fields[f].count;
  size_t have = 1;
  for (const char* c = text; *c; ++c) have += *c == ',';
  if (have != want) {
    LOG_ERR("saved hash state has %zu values, expected %zu\n", have, want);
    return -1;
  }
  std::vector<uint64_t> vals(want);
  const char* pos = text;
  size_t k = 0;
  for (size_t f = 0; f < nfields; ++f) {
    for (size_t i = 0; i < fields[f].count; ++i, ++k) {
      // A value runs up to the next comma or the terminator. An empty value, as in ",,", fails
      // parse_field.
      const char* end = std::strchr(pos, ',');
      if (!end) end = pos + std::strlen(pos);
      if (!parse_field(pos, end, fields[f].width, &vals[k])) {
        // At most 20 characters of the bad value are logged.
        LOG_ERR("saved hash state: value %zu [%.*s] is not a %u-byte hexadecimal number\n", k,
                static_cast<int>(end - pos > 20 ? 20 : end - pos), pos, fields[f].width);
        return -1;
      }
      // Steps past the comma; at the terminator pos stays where it is.
      pos = *end ? end + 1 : end;
    }
  }
  k = 0;
  for (size_t f = 0; f < nfields; ++f) {
    auto* base = static_cast<uint8_t*>(fields[f].p);
    for (size_t i = 0; i < fields[f].count; ++i)
      store(base + i * fields[f].width, fields[f].width, vals[k++]);
  }
  return 0;
}

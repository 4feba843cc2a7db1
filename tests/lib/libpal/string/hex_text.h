// Lower-case hexadecimal of a text, to hand arbitrary bytes to the reference
// python as bytes.fromhex(...).
#pragma once

#include <string>

inline std::string hex_text(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

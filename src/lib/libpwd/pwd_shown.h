// User names and addresses that came from the network, as they may be
// logged. Internal to libpwd.
#pragma once

#include <cstring>

#include "libpal/string/str_escape.h"

// The text with its control characters and tabs escaped (JSON style), so
// that it can neither forge log lines nor shift the login log's
// tab-separated fields; at most its first 256 bytes. Null reads as "".
class pwd_shown {
 public:
  explicit pwd_shown(const char* s) {
    const size_t n = s ? strnlen(s, kMax) : 0;
    str_escape_json_imp(s, n, text_, sizeof text_);
  }
  const char* c_str() const { return text_; }

 private:
  static constexpr size_t kMax = 256;
  char text_[kMax * 6 + 1];  // "\u00XX" is the longest escape of a byte
};

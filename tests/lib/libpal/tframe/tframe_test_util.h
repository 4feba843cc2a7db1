// Helpers shared by the task-frame tests.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/test_util.h"

// An input that ends at `end` bytes and, like a pipe, hands out at most
// `piece` bytes per read; byte i is i * 7 mod 251.
struct cut_input {
  int64_t end;
  size_t piece;
  static ssize_t read(void* user, void* buf, size_t len, int64_t off) {
    const auto* in = static_cast<const cut_input*>(user);
    if (off >= in->end) return 0;
    size_t n = len < in->piece ? len : in->piece;
    if (static_cast<int64_t>(n) > in->end - off) n = static_cast<size_t>(in->end - off);
    for (size_t i = 0; i < n; i++) static_cast<uint8_t*>(buf)[i] = static_cast<uint8_t>((off + i) * 7 % 251);
    return static_cast<ssize_t>(n);
  }
};

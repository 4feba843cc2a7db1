// Keeps the most recent lines of a text stream in fixed caller storage.
#pragma once

#include <cstdint>

struct str_tail {
  char* data;     // caller storage, always NUL-terminated
  uint32_t size;  // bytes of that storage
  uint32_t len;   // text length
};

void str_tail_init(str_tail* t, char* storage, uint32_t size);
// Appends `text`, dropping whole lines from the front to make room. When no
// whole lines free enough room the text is dropped and the tail unchanged.
void str_tail_add(str_tail* t, const char* text);

// A lean growable string array (used where a vector's extras are not
// needed). The slot after the last item is always null. Kind bits as in
// str_vector: 1 owned copies; a kind of 0 becomes 4 (borrowed pointers).
#pragma once

#include <cstdint>

struct str_array {
  char** items;
  uint32_t len;
  uint32_t capacity;
  uint32_t flags;
};

// capacity >= 1; null on failure.
str_array* str_array_new(uint32_t capacity, uint32_t flags);
// 0 or -1 (null string, or memory ran out; the array unchanged).
int str_array_push(str_array* a, const char* s);
// Drops the items from index `start` on (owned ones freed).
void str_array_truncate(str_array* a, uint32_t start);
void str_array_free(str_array* a);
// Drops adjacent duplicates (keeps the first of each run; does not sort).
void str_array_unique(str_array* a);
// Copies of the tokens of `text` cut at any character of `seps`, empty
// tokens kept; null when memory runs out.
str_array* str_array_split(const char* text, const char* seps);

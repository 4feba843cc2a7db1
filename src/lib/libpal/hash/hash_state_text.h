// The saved-state text shared by the hash contexts: a comma-separated list of
// lower-case hexadecimal values without leading zeros, one per word or byte of
// the context. Internal to the hash modules.
#pragma once

#include <cstddef>
#include <cstdint>

// `count` consecutive values of `width` bytes (1, 4 or 8) at `p`.
struct hash_text_field {
  void* p;
  uint8_t width;
  uint16_t count;
};

// Writes the fields in order. 0, or -1 when `size` is too small (out is then
// emptied).
int hash_state_text_put(char* out, size_t size, const hash_text_field* fields, size_t nfields);

// Reads the fields in order. Every value must be present, hexadecimal and fit
// its width; otherwise -1 and nothing is written, so a damaged text can never
// turn into a context that yields a wrong digest.
int hash_state_text_get(const char* text, const hash_text_field* fields, size_t nfields);

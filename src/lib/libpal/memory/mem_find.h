// Searching a byte pattern in a buffer: plain (quick search), with a
// wildcard mask, or given as hexadecimal text.
#pragma once

#include <cstddef>

// First occurrence, or null (also for an empty pattern or one longer than
// the buffer).
const void* mem_find_qs(const void* buf, size_t len, const void* pat, size_t pat_len);
const void* mem_find_qs_str(const void* buf, size_t len, const char* pat);
// A '?' in the mask lets its position match any byte; null when nothing
// matches or the mask is shorter than the pattern.
const void* mem_find_mask(const void* buf, size_t len, const void* pat, size_t pat_len, const char* mask);
const void* mem_find_bytes(const void* buf, size_t len, const void* pat, size_t pat_len);
// Hexadecimal pattern text, '?' digits pairs as wildcards; null when none or
// when the text does not decode.
const void* mem_find_hex(const void* buf, size_t len, const char* hex);

// Fills with random bytes for data (fill patterns, the random file driver,
// scratch names). These generators are predictable: never use them for keys,
// salts or anything secret; secrets come from getrandom(2).
#pragma once

#include <cstddef>
#include <cstdint>

// Fills buf with 32-bit random values in machine byte order (a last partial
// value contributes its first bytes): from the fast xorshift generator for
// flag 0, from two rand() draws per value otherwise. Returns n, or -1 for a
// null buf.
int64_t memory_random_imp(int flag, void* buf, size_t n);
// memory_random_imp with flag 0.
int64_t memory_random(void* buf, size_t n);
// Reseeds rand() from the millisecond clock, then fills with flag 1.
int64_t memory_random_reseed(void* buf, size_t n);

// The process's cheap random sources, for identifiers, fill data and names.
// They are predictable and shared without locks (concurrent callers may get
// equal or interleaved values): never use them for keys, challenges or
// padding; secrets come from getrandom(2).
#pragma once

#include <cstddef>
#include <cstdint>

// Sets the xorshift state to value - 1 (a zero state, the generator's fixed
// point, becomes a non-zero constant). The library start-up seeds it with
// the time.
void rand_seed(uint32_t value);
// Next value of the 32-bit xorshift generator (shifts 13, 17, 5).
uint32_t rand_xorshift32();
// (rand() << 16) | (rand() & 0xFFFF).
uint32_t rand_u32();
// A uniformly drawn value in [min, max); max <= min is refused (logged,
// min returned).
uint32_t rand_range(uint32_t min, uint32_t max);
// size - 1 characters of [0-9a-zA-Z] (or [0-9a-f]) and a terminator; a size
// of 1 or less leaves out untouched.
char* rand_str_alnum(char* out, size_t size);
char* rand_str_hex(char* out, size_t size);

// Lagged additive generator of 31 words (unused by the system).
void rand_lagged_seed(uint64_t seed);
uint32_t rand_lagged_next();

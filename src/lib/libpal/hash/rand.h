// The process's cheap random sources: for fill data, names and identifiers,
// never for keys or other secrets (those come from getrandom(2)).
//
// The state is process-wide and unlocked: concurrent callers may draw equal
// values.
#pragma once

#include <cstdint>

// Seeds the xorshift generator with value - 1 (a seed that would leave it
// stuck at zero is replaced by a fixed non-zero one).
void rand_seed(uint32_t value);
// Next state of the 32-bit xorshift generator (shifts 13 left, 17 right, 5 left).
uint32_t rand_xorshift32();
// (rand() << 16) | (rand() & 0xFFFF): two draws of the C library's rand().
uint32_t rand_u32();

// XXH3-128 through the xxHash library, with a saved state that restores in
// another process: the library's state record holds a pointer to its
// built-in secret, which the saved text leaves out and a restore re-points.
#pragma once

#include <cstddef>
#include <cstdint>

struct XXH3_state_s;

constexpr size_t PL_XXH3_128_DIGEST_SIZE = 16;
constexpr size_t PL_XXH3_STATE_SIZE = 576;
constexpr size_t PL_XXH3_CTX_TEXT_SIZE = 2 * PL_XXH3_STATE_SIZE + 1;  // 1153

// A new state reset for seed 0, or null when the library cannot allocate.
XXH3_state_s* pl_xxh3_128_new();
void pl_xxh3_128_free(XXH3_state_s* state);
// 0; a null data pointer does nothing.
int pl_xxh3_128_update(XXH3_state_s* state, const void* data, size_t len);
// Canonical digest: the high 64 bits then the low 64 bits, each big-endian.
void pl_xxh3_128_final(const XXH3_state_s* state, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]);
void pl_xxh3_128(const void* data, size_t len, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]);

// The 576 state bytes as 1152 lower-case hex digits, the secret pointer
// written as zeros. 0, or -1 when `size` is below 1153 (out left as it was).
int pl_xxh3_128_get_ctx(const XXH3_state_s* state, char* out, size_t size);
// Restores a saved text. 0, or -1 (state untouched) when it does not decode
// or describes a state the library could not have produced.
int pl_xxh3_128_set_ctx(XXH3_state_s* state, const char* text);

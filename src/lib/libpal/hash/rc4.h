// RC4, used to scramble structured-log packets and in the password code.
// Each rc4_crypt call restarts the stream indices (the permutation keeps its
// changes), so a message must be encrypted and decrypted in one call each
// over states set up with the same key.
#pragma once

#include <cstddef>
#include <cstdint>

struct rc4_state {
  uint8_t s[256];
  uint32_t i, j;  // cleared by rc4_init; nothing else reads them
};

// The standard key schedule; a key of length 0 is refused (state untouched).
void rc4_init(rc4_state* state, const void* key, size_t key_len);
// out[k] = in[k] XOR the keystream; in and out may be the same buffer.
void rc4_crypt(rc4_state* state, const void* in, void* out, size_t n);

/*
 * The RC4 key schedule and keystream XOR over rc4_state. rc4_init builds the permutation s from
 * the key. Each rc4_crypt call runs the generator from indices zero over that permutation and
 * leaves its swaps in state.
 */
#include "libpal/hash/rc4.h"

#include <utility>

#include "libpal/os/os_assert.h"

void rc4_init(rc4_state* state, const void* key, size_t key_len) {
  CHK_ASSERT(key && key_len > 0);
  const auto* k = static_cast<const uint8_t*>(key);
  for (int i = 0; i < 256; ++i) state->s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + state->s[i] + k[i % key_len]);
    std::swap(state->s[i], state->s[j]);
  }
  state->i = state->j = 0;
}

void rc4_crypt(rc4_state* state, const void* in, void* out, size_t n) {
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  uint8_t* s = state->s;
  uint8_t i = 0, j = 0;
  for (size_t k = 0; k < n; ++k) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    // Each byte of src is read before dst at the same index is written, so the same XOR works in
    // place and in both directions.
    dst[k] = src[k] ^ s[static_cast<uint8_t>(s[i] + s[j])];
  }
}

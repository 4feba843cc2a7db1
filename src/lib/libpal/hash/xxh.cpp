#define XXH_STATIC_LINKING_ONLY
#include "libpal/hash/xxh.h"

#include <xxhash.h>

#include <cstddef>
#include <cstring>

#include "libpal/pal_log.h"
#include "libpal/string/str_hex.h"

static_assert(sizeof(XXH3_state_t) == PL_XXH3_STATE_SIZE, "xxHash state layout changed");

namespace {
// A freshly reset state of this process: the reference for the fields a
// saved state must share with it, and the source of the secret pointer.
const XXH3_state_t* fresh_state() {
  static const XXH3_state_t* s = [] {
    XXH3_state_t* st = XXH3_createState();
    if (st) {
      std::memset(st, 0, sizeof(*st));
      XXH3_128bits_reset(st);
    }
    return st;
  }();
  return s;
}

// Whether a decoded record could come from the library's update on a
// seed-0 state: every index and length stays inside the record.
bool plausible(const XXH3_state_t& s, const XXH3_state_t& ref) {
  if (s.useSeed != 0 || s.seed != 0) return false;
  if (s.nbStripesPerBlock != ref.nbStripesPerBlock || s.secretLimit != ref.secretLimit) return false;
  if (s.nbStripesSoFar >= s.nbStripesPerBlock) return false;
  if (s.bufferedSize > XXH3_INTERNALBUFFER_SIZE) return false;
  if (s.totalLen <= XXH3_INTERNALBUFFER_SIZE) return s.bufferedSize == s.totalLen && s.nbStripesSoFar == 0;
  return s.bufferedSize > 0;
}
}  // namespace

XXH3_state_s* pl_xxh3_128_new() {
  XXH3_state_t* st = XXH3_createState();
  if (!st) return nullptr;
  std::memset(st, 0, sizeof(*st));
  XXH3_128bits_reset(st);
  return st;
}

void pl_xxh3_128_free(XXH3_state_s* state) {
  if (state) XXH3_freeState(state);
}

int pl_xxh3_128_update(XXH3_state_s* state, const void* data, size_t len) {
  if (data) XXH3_128bits_update(state, data, len);
  return 0;
}

void pl_xxh3_128_final(const XXH3_state_s* state, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state));
  std::memcpy(digest, c.digest, PL_XXH3_128_DIGEST_SIZE);
}

void pl_xxh3_128(const void* data, size_t len, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_withSeed(data, len, 0));
  std::memcpy(digest, c.digest, PL_XXH3_128_DIGEST_SIZE);
}

int pl_xxh3_128_get_ctx(const XXH3_state_s* state, char* out, size_t size) {
  if (!out || size < PL_XXH3_CTX_TEXT_SIZE) {
    LOG_ERR("str_bin_encode_hex failed\n");
    return -1;
  }
  alignas(64) XXH3_state_t copy;
  std::memcpy(&copy, state, sizeof(copy));
  copy.extSecret = nullptr;  // an address of this process only
  str_bin_encode_hex(&copy, sizeof(copy), out, size);
  return 0;
}

int pl_xxh3_128_set_ctx(XXH3_state_s* state, const char* text) {
  const XXH3_state_t* ref = fresh_state();
  if (!text || !ref || std::strlen(text) != 2 * sizeof(XXH3_state_t)) {
    LOG_ERR("str_hex_decode_bin failed\n");
    return -1;
  }
  alignas(64) XXH3_state_t s;
  if (str_hex_decode_bin(text, 0, &s, sizeof(s)) != static_cast<int>(sizeof(s))) {
    LOG_ERR("str_hex_decode_bin failed\n");
    return -1;
  }
  if (!plausible(s, *ref)) {
    LOG_ERR("saved xxh3 state is damaged\n");
    return -1;
  }
  s.extSecret = ref->extSecret;  // the library's built-in secret in this process
  std::memcpy(state, &s, sizeof(s));
  return 0;
}

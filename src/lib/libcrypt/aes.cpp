// Key expansion and table-driven rounds of AES, and the portable XTS.
#include "libcrypt/aes.h"

#include <string.h>

#include "libcrypt/aes_cpu.h"
#include "libcrypt/aes_tab.h"

using aes_tab::sbox;
using aes_tab::sbox_inv;
using aes_tab::td;
using aes_tab::te;

namespace {

// Bytes per XTS data unit: each unit gets its own tweak, and lengths must be a multiple of it.
constexpr uint32_t XTS_UNIT = 512;

uint32_t load_be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store_be(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w >> 24);
  p[1] = static_cast<uint8_t>(w >> 16);
  p[2] = static_cast<uint8_t>(w >> 8);
  p[3] = static_cast<uint8_t>(w);
}

uint32_t sub_word(uint32_t w) {
  return aes_tab::word(sbox[w >> 24], sbox[(w >> 16) & 0xff], sbox[(w >> 8) & 0xff], sbox[w & 0xff]);
}

// FIPS-197 key expansion for a key of nk words.
int expand(const uint8_t* key, int nk, aes_sched* s) {
  // Rounds are 10, 12 or 14 for nk 4, 6 or 8, and the schedule holds 4 words per round key: 44, 52
  // or 60.
  const int rounds = nk + 6, total = 4 * (rounds + 1);
  uint32_t* w = s->rk;
  for (int i = 0; i < nk; ++i) w[i] = load_be(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // Every nk words the previous word is rotated by one byte, substituted and XORed with rcon,
      // which xtime doubles in GF(2^8) each time: 1, 2, 4, ... 0x80, then 0x1b.
      t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
      rcon = aes_tab::xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Only 256-bit keys (nk 8) add a substitution halfway between those steps.
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  s->rounds = static_cast<uint32_t>(rounds);
  return 0;
}

// The decryption schedule of the equivalent inverse cipher: the round keys
// in reverse order, InvMixColumns applied to all but the first and last.
int expand_dec(const uint8_t* key, int nk, aes_sched* s) {
  aes_sched e;
  expand(key, nk, &e);
  const int rounds = static_cast<int>(e.rounds);
  for (int r = 0; r <= rounds; ++r) {
    for (int j = 0; j < 4; ++j) {
      // Decryption round r takes encryption round key rounds - r; for a 128-bit key round 0 uses
      // words 40 to 43.
      uint32_t w = e.rk[4 * (rounds - r) + j];
      if (r > 0 && r < rounds)
        w = td[0][sbox[w >> 24]] ^ td[1][sbox[(w >> 16) & 0xff]] ^ td[2][sbox[(w >> 8) & 0xff]] ^
            td[3][sbox[w & 0xff]];
      s->rk[4 * r + j] = w;
    }
  }
  s->rounds = e.rounds;
  // The temporary encryption schedule is wiped from the stack before returning.
  explicit_bzero(&e, sizeof(e));
  return 0;
}

// One block through the table-driven rounds: ENC the cipher, else the
// equivalent inverse cipher. Column j of a round takes row n from state
// word j + n (j - n for the inverse, whose ShiftRows turns the other way).
template <bool ENC>
void crypt_block(const aes_sched* s, uint8_t* b) {
  constexpr auto& t = ENC ? te : td;
  constexpr auto& box = ENC ? sbox : sbox_inv;
  // d = 3 is -1 modulo 4: encryption column 0 reads rows from words 0, 1, 2, 3, decryption column
  // 0 from words 0, 3, 2, 1.
  constexpr int d = ENC ? 1 : 3;
  const uint32_t* rk = s->rk;
  uint32_t st[4], nx[4];
  for (int j = 0; j < 4; ++j) st[j] = load_be(b + 4 * j) ^ rk[j];
  // Only rounds - 1 full rounds run here; the last round below has no column mixing and uses the
  // bare substitution box.
  for (uint32_t r = 1; r < s->rounds; ++r) {
    rk += 4;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
      nx[j] = t[0][st[j] >> 24] ^ t[1][(st[(j + d) & 3] >> 16) & 0xff] ^
              t[2][(st[(j + 2 * d) & 3] >> 8) & 0xff] ^ t[3][st[(j + 3 * d) & 3] & 0xff] ^ rk[j];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) st[j] = nx[j];
  }
  rk += 4;
  for (int j = 0; j < 4; ++j)
    store_be(b + 4 * j,
             aes_tab::word(box[st[j] >> 24], box[(st[(j + d) & 3] >> 16) & 0xff],
                           box[(st[(j + 2 * d) & 3] >> 8) & 0xff], box[st[(j + 3 * d) & 3] & 0xff]) ^
                 rk[j]);
}

void encrypt_block(const aes_sched* s, uint8_t* b) { crypt_block<true>(s, b); }
void decrypt_block(const aes_sched* s, uint8_t* b) { crypt_block<false>(s, b); }

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The tweak is kept as the two little-endian halves of its 16 bytes; each
// block XORs it in and out, then it is multiplied by x in GF(2^128).
void xts_portable(uint8_t* buf, uint32_t len, uint64_t unit, const aes_sched* data, const aes_sched* tweak,
                  bool enc) {
  uint8_t t[16];
  uint64_t lo = 0, hi = 0;
  for (uint32_t off = 0; off < len; off += XTS_UNIT, ++unit) {
    // The tweak starts as the unit number in little-endian bytes, zero-padded to 16 and encrypted
    // with the tweak key; each further 512 bytes of a call use the next unit number.
    store_le64(t, unit);
    store_le64(t + 8, 0);
    encrypt_block(tweak, t);
    lo = load_le64(t), hi = load_le64(t + 8);
    for (uint8_t* b = buf + off; b < buf + off + XTS_UNIT; b += 16) {
      store_le64(b, load_le64(b) ^ lo);
      store_le64(b + 8, load_le64(b + 8) ^ hi);
      enc ? encrypt_block(data, b) : decrypt_block(data, b);
      store_le64(b, load_le64(b) ^ lo);
      store_le64(b + 8, load_le64(b + 8) ^ hi);
      // Multiplying by x shifts the 128 bits left by one; when the top bit falls out, 0x87 is
      // XORed into the low byte, and carry * 0x87 does that without a branch.
      const uint64_t carry = hi >> 63;
      hi = (hi << 1) | (lo >> 63);
      lo = (lo << 1) ^ (carry * 0x87);
    }
  }
  // The last tweak and its halves are wiped so no tweak value stays on the stack.
  explicit_bzero(t, sizeof(t));
  explicit_bzero(&lo, sizeof(lo));
  explicit_bzero(&hi, sizeof(hi));
}

int xts(uint8_t* buf, uint32_t len, uint64_t unit, const aes_ks* ks_data, const aes_ks* ks_tweak, uint32_t id,
        bool enc) {
  // A wrong cipher id or a length that is not a whole number of 512-byte units fails with -1
  // before any byte changes; zero length passes and changes nothing.
  if (id != AES_CIPHER_ID || len % XTS_UNIT) return -1;
  // The tweak is always encrypted, so only the data schedule switches to the decryption keys.
  const aes_sched* data = enc ? &ks_data->enc : &ks_data->dec;
  if (aes_cpu_ni())
    aes_xts_ni(buf, len, unit, data, &ks_tweak->enc, enc);
  else
    xts_portable(buf, len, unit, data, &ks_tweak->enc, enc);
  return 0;
}

}  // namespace

int aes_encrypt_key128(const uint8_t* key, aes_sched* s) { return expand(key, 4, s); }
int aes_encrypt_key192(const uint8_t* key, aes_sched* s) { return expand(key, 6, s); }
int aes_encrypt_key256(const uint8_t* key, aes_sched* s) { return expand(key, 8, s); }
int aes_decrypt_key128(const uint8_t* key, aes_sched* s) { return expand_dec(key, 4, s); }
int aes_decrypt_key192(const uint8_t* key, aes_sched* s) { return expand_dec(key, 6, s); }
int aes_decrypt_key256(const uint8_t* key, aes_sched* s) { return expand_dec(key, 8, s); }

namespace {
// Accepts the key length in bytes or in bits, e.g. 24 or 192 both give 6 words; anything else
// gives 0, which the callers turn into 1.
int key_words(uint32_t key_len) {
  switch (key_len) {
    case 16:
    case 128:
      return 4;
    case 24:
    case 192:
      return 6;
    case 32:
    case 256:
      return 8;
    default:
      return 0;
  }
}
}  // namespace

int aes_encrypt_key(const uint8_t* key, uint32_t key_len, aes_sched* s) {
  const int nk = key_words(key_len);
  return nk ? expand(key, nk, s) : 1;
}

int aes_decrypt_key(const uint8_t* key, uint32_t key_len, aes_sched* s) {
  const int nk = key_words(key_len);
  return nk ? expand_dec(key, nk, s) : 1;
}

uint32_t aes_block_encrypt(uint32_t id, uint8_t* block, const aes_ks* ks) {
  // An id that is not AES_CIPHER_ID is returned unchanged and the block is left alone; 0 means
  // success.
  if (id != AES_CIPHER_ID) return id;
  encrypt_block(&ks->enc, block);
  return 0;
}

uint32_t aes_block_decrypt(uint32_t id, uint8_t* block, const aes_ks* ks) {
  if (id != AES_CIPHER_ID) return id;
  decrypt_block(&ks->dec, block);
  return 0;
}

int aes_xts_encrypt(uint8_t* buf, uint32_t len, uint64_t unit, const aes_ks* ks_data, const aes_ks* ks_tweak,
                    uint32_t id) {
  return xts(buf, len, unit, ks_data, ks_tweak, id, true);
}

int aes_xts_decrypt(uint8_t* buf, uint32_t len, uint64_t unit, const aes_ks* ks_data, const aes_ks* ks_tweak,
                    uint32_t id) {
  return xts(buf, len, unit, ks_data, ks_tweak, id, false);
}

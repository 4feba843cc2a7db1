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
  const int rounds = nk + 6, total = 4 * (rounds + 1);
  uint32_t* w = s->rk;
  for (int i = 0; i < nk; ++i) w[i] = load_be(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
      rcon = aes_tab::xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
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
      uint32_t w = e.rk[4 * (rounds - r) + j];
      if (r > 0 && r < rounds)
        w = td[0][sbox[w >> 24]] ^ td[1][sbox[(w >> 16) & 0xff]] ^ td[2][sbox[(w >> 8) & 0xff]] ^
            td[3][sbox[w & 0xff]];
      s->rk[4 * r + j] = w;
    }
  }
  s->rounds = e.rounds;
  explicit_bzero(&e, sizeof(e));
  return 0;
}

void encrypt_block(const aes_sched* s, uint8_t* b) {
  const uint32_t* rk = s->rk;
  uint32_t s0 = load_be(b) ^ rk[0], s1 = load_be(b + 4) ^ rk[1];
  uint32_t s2 = load_be(b + 8) ^ rk[2], s3 = load_be(b + 12) ^ rk[3];
  for (uint32_t r = 1; r < s->rounds; ++r) {
    rk += 4;
    const uint32_t t0 =
        te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xff] ^ te[2][(s2 >> 8) & 0xff] ^ te[3][s3 & 0xff] ^ rk[0];
    const uint32_t t1 =
        te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xff] ^ te[2][(s3 >> 8) & 0xff] ^ te[3][s0 & 0xff] ^ rk[1];
    const uint32_t t2 =
        te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xff] ^ te[2][(s0 >> 8) & 0xff] ^ te[3][s1 & 0xff] ^ rk[2];
    const uint32_t t3 =
        te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xff] ^ te[2][(s1 >> 8) & 0xff] ^ te[3][s2 & 0xff] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b1, uint32_t c, uint32_t d, uint32_t k) {
    return aes_tab::word(sbox[a >> 24], sbox[(b1 >> 16) & 0xff], sbox[(c >> 8) & 0xff], sbox[d & 0xff]) ^ k;
  };
  store_be(b, last(s0, s1, s2, s3, rk[0]));
  store_be(b + 4, last(s1, s2, s3, s0, rk[1]));
  store_be(b + 8, last(s2, s3, s0, s1, rk[2]));
  store_be(b + 12, last(s3, s0, s1, s2, rk[3]));
}

void decrypt_block(const aes_sched* s, uint8_t* b) {
  const uint32_t* rk = s->rk;
  uint32_t s0 = load_be(b) ^ rk[0], s1 = load_be(b + 4) ^ rk[1];
  uint32_t s2 = load_be(b + 8) ^ rk[2], s3 = load_be(b + 12) ^ rk[3];
  for (uint32_t r = 1; r < s->rounds; ++r) {
    rk += 4;
    const uint32_t t0 =
        td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xff] ^ td[2][(s2 >> 8) & 0xff] ^ td[3][s1 & 0xff] ^ rk[0];
    const uint32_t t1 =
        td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xff] ^ td[2][(s3 >> 8) & 0xff] ^ td[3][s2 & 0xff] ^ rk[1];
    const uint32_t t2 =
        td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xff] ^ td[2][(s0 >> 8) & 0xff] ^ td[3][s3 & 0xff] ^ rk[2];
    const uint32_t t3 =
        td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xff] ^ td[2][(s1 >> 8) & 0xff] ^ td[3][s0 & 0xff] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b1, uint32_t c, uint32_t d, uint32_t k) {
    return aes_tab::word(sbox_inv[a >> 24], sbox_inv[(b1 >> 16) & 0xff], sbox_inv[(c >> 8) & 0xff],
                         sbox_inv[d & 0xff]) ^
           k;
  };
  store_be(b, last(s0, s3, s2, s1, rk[0]));
  store_be(b + 4, last(s1, s0, s3, s2, rk[1]));
  store_be(b + 8, last(s2, s1, s0, s3, rk[2]));
  store_be(b + 12, last(s3, s2, s1, s0, rk[3]));
}

// Multiplies the tweak (16 little-endian bytes) by x in GF(2^128).
void tweak_mulx(uint8_t* t) {
  uint8_t carry = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t next = t[i] >> 7;
    t[i] = static_cast<uint8_t>((t[i] << 1) | carry);
    carry = next;
  }
  if (carry) t[0] ^= 0x87;
}

void xts_portable(uint8_t* buf, uint32_t len, uint64_t unit, const aes_sched* data, const aes_sched* tweak,
                  bool enc) {
  uint8_t t[16];
  for (uint32_t off = 0; off < len; off += XTS_UNIT, ++unit) {
    for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(unit >> (8 * i));
    memset(t + 8, 0, 8);
    encrypt_block(tweak, t);
    for (uint8_t* b = buf + off; b < buf + off + XTS_UNIT; b += 16) {
      for (int i = 0; i < 16; ++i) b[i] ^= t[i];
      enc ? encrypt_block(data, b) : decrypt_block(data, b);
      for (int i = 0; i < 16; ++i) b[i] ^= t[i];
      tweak_mulx(t);
    }
  }
  explicit_bzero(t, sizeof(t));
}

int xts(uint8_t* buf, uint32_t len, uint64_t unit, const aes_ks* ks_data, const aes_ks* ks_tweak, uint32_t id,
        bool enc) {
  if (id != AES_CIPHER_ID || len % XTS_UNIT) return -1;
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

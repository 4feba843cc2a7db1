// AES (FIPS-197) and XTS-AES over 512-byte data units.
//
// The schedules are plain round-key words (big-endian words of the key
// bytes), so the portable rounds and the CPU's AES instructions share them.
// XTS runs on the AES instructions when cpuid reports them and on the
// table-driven rounds otherwise; both give the same bytes.
//
// Unlike standard XTS-AES, the callers of this system pass the same schedule
// as data key and tweak key (see crypt_bs2.h); XTS itself takes two.
#pragma once

#include <cstdint>

// The cipher id of AES, the only one.
constexpr uint32_t AES_CIPHER_ID = 1;

// One key schedule: up to 60 round-key words (AES-256) and the round count.
struct aes_sched {
  uint32_t rk[60];
  uint32_t rounds;
};

// The schedules of one key: encryption, then decryption (inverse round
// keys for the equivalent inverse cipher).
struct aes_ks {
  aes_sched enc;
  aes_sched dec;
};

// Key expansion of a 16-, 24- or 32-byte key; 0.
int aes_encrypt_key128(const uint8_t* key, aes_sched* s);
int aes_encrypt_key192(const uint8_t* key, aes_sched* s);
int aes_encrypt_key256(const uint8_t* key, aes_sched* s);
int aes_decrypt_key128(const uint8_t* key, aes_sched* s);
int aes_decrypt_key192(const uint8_t* key, aes_sched* s);
int aes_decrypt_key256(const uint8_t* key, aes_sched* s);
// By key length in bytes or bits (16/128, 24/192, 32/256); 0, or 1 for any
// other length.
int aes_encrypt_key(const uint8_t* key, uint32_t key_len, aes_sched* s);
int aes_decrypt_key(const uint8_t* key, uint32_t key_len, aes_sched* s);

// One 16-byte block in place with the encryption (decryption) schedule of
// ks. 0 when id is AES_CIPHER_ID; any other id is returned as it is and the
// block is left unchanged.
uint32_t aes_block_encrypt(uint32_t id, uint8_t* block, const aes_ks* ks);
uint32_t aes_block_decrypt(uint32_t id, uint8_t* block, const aes_ks* ks);

// XTS over len bytes in 512-byte data units, the first numbered `unit`. The
// tweak of a unit is its number as 16 little-endian bytes, enciphered with
// ks_tweak's encryption schedule. 0; -1 (buffer unchanged) when len is not a
// whole number of units or id is not AES_CIPHER_ID.
int aes_xts_encrypt(uint8_t* buf, uint32_t len, uint64_t unit, const aes_ks* ks_data, const aes_ks* ks_tweak,
                    uint32_t id);
int aes_xts_decrypt(uint8_t* buf, uint32_t len, uint64_t unit, const aes_ks* ks_data, const aes_ks* ks_tweak,
                    uint32_t id);

/*
 * Checks the AES block cipher and XTS mode against FIPS-197 vectors and against OpenSSL driven
 * through Python's cryptography package. make_ks builds an encryption and a decryption schedule
 * from one key; block calls work in place and return 0, or the given id when they do not know it.
 * XTS tests go through for_each_path, which flips the process-wide AES-NI switch so the hardware
 * path and the portable tables see the same data, then sets it back.
 */
#include "libcrypt/aes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libcrypt/aes_cpu.h"
#include "support/test_util.h"
#include "xts_ref.h"

namespace {

// Runs `fn` on each XTS path this CPU has: AES-NI (when present), then the
// portable tables.
template <class F>
void for_each_path(F fn) {
  // AES-NI is enabled before aes_cpu_ni is asked, so an earlier disable does not hide the hardware
  // path.
  aes_cpu_ni_disable(false);
  if (aes_cpu_ni()) {
    SCOPED_TRACE("aes-ni");
    fn();
  }
  aes_cpu_ni_disable(true);
  {
    SCOPED_TRACE("portable");
    fn();
  }
  // Restores the default, so later tests do not stay on the portable path.
  aes_cpu_ni_disable(false);
}

// Both calls are expected to return 0; ks.enc enciphers and ks.dec deciphers.
aes_ks make_ks(const uint8_t* key, uint32_t len) {
  aes_ks ks{};
  EXPECT_EQ(aes_encrypt_key(key, len, &ks.enc), 0);
  EXPECT_EQ(aes_decrypt_key(key, len, &ks.dec), 0);
  return ks;
}

}  // namespace

// FIPS-197 appendix C: key 00 01 .. , plaintext 00 11 22 .. ff.
TEST(Aes, Fips197Vectors) {
  struct {
    uint32_t len;
    const char* ct;
  } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {32, "8ea2b7ca516745bfeafc49904b496089"}};
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  const auto pt = unhex_bytes("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    // The length may be given in bytes (16, 24, 32) or in bits (128, 192, 256); both forms must
    // give the same ciphertext.
    for (uint32_t len : {c.len, c.len * 8}) {  // bytes or bits
      const aes_ks ks = make_ks(key, len);
      uint8_t b[16];
      memcpy(b, pt.data(), 16);
      EXPECT_EQ(aes_block_encrypt(AES_CIPHER_ID, b, &ks), 0u);
      EXPECT_EQ(hex(b, 16), c.ct) << len;
      EXPECT_EQ(aes_block_decrypt(AES_CIPHER_ID, b, &ks), 0u);
      EXPECT_EQ(memcmp(b, pt.data(), 16), 0) << len;
    }
  }
}

TEST(Aes, FixedLengthKeyFunctionsMatch) {
  const auto key = xts_test_bytes(32, 7);
  aes_sched a{}, b{};
  // Index i picks 16, 24 or 32-byte keys with 10, 12 or 14 rounds; the fixed-length functions must
  // build schedules identical byte for byte to those of the generic ones.
  int (*enc[])(const uint8_t*, aes_sched*) = {aes_encrypt_key128, aes_encrypt_key192, aes_encrypt_key256};
  int (*dec[])(const uint8_t*, aes_sched*) = {aes_decrypt_key128, aes_decrypt_key192, aes_decrypt_key256};
  for (int i = 0; i < 3; ++i) {
    const uint32_t len = 16 + 8 * static_cast<uint32_t>(i);
    ASSERT_EQ(enc[i](key.data(), &a), 0);
    ASSERT_EQ(aes_encrypt_key(key.data(), len, &b), 0);
    EXPECT_EQ(a.rounds, 10u + 2 * i);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
    ASSERT_EQ(dec[i](key.data(), &a), 0);
    ASSERT_EQ(aes_decrypt_key(key.data(), len, &b), 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
  }
}

TEST(Aes, OtherKeyLengthsAreRefused) {
  const auto key = xts_test_bytes(64, 1);
  aes_sched s{};
  // Lengths outside the byte and bit forms above return 1, for example 20 or 512.
  for (uint32_t len : {0u, 8u, 20u, 31u, 64u, 512u}) {
    EXPECT_EQ(aes_encrypt_key(key.data(), len, &s), 1) << len;
    EXPECT_EQ(aes_decrypt_key(key.data(), len, &s), 1) << len;
  }
}

TEST(Aes, BlocksMatchOpenSslEcb) {
  for (uint32_t len : {16u, 24u, 32u}) {
    const auto key = xts_test_bytes(len, len);
    // 64 blocks enciphered one at a time must match OpenSSL's ECB output, which also treats each
    // 16-byte block on its own.
    const auto data = xts_test_bytes(16 * 64, 100 + len);
    const aes_ks ks = make_ks(key.data(), len);
    auto ours = data;
    for (size_t i = 0; i < ours.size(); i += 16) aes_block_encrypt(AES_CIPHER_ID, ours.data() + i, &ks);
    const std::string ref = xts_python(data, "KEY = bytes.fromhex('" + hex(key.data(), len) + "')\n",
                                       "e = Cipher(algorithms.AES(KEY), modes.ECB()).encryptor()\n"
                                       "print((e.update(DATA) + e.finalize()).hex())\n");
    // The Python script ends its output with a newline, hence the added "\n".
    EXPECT_EQ(hex(ours.data(), ours.size()) + "\n", ref) << len;
    for (size_t i = 0; i < ours.size(); i += 16) aes_block_decrypt(AES_CIPHER_ID, ours.data() + i, &ks);
    EXPECT_EQ(ours, data) << len;
  }
}

TEST(Aes, UnknownCipherIdLeavesTheBlock) {
  const auto key = xts_test_bytes(32, 3);
  const aes_ks ks = make_ks(key.data(), 32);
  uint8_t b[16] = {1, 2, 3};
  // An unknown id returns that id and leaves b as it was, still 1, 2, 3 followed by zeros.
  EXPECT_EQ(aes_block_encrypt(2, b, &ks), 2u);
  EXPECT_EQ(aes_block_decrypt(7, b, &ks), 7u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 0);
}

// With two different keys the core is standard XTS-AES-256, which OpenSSL
// both encrypts and decrypts; the unit number is a 64-bit value.
TEST(AesXts, TwoKeyXtsMatchesOpenSsl) {
  const auto k1 = xts_test_bytes(32, 11), k2 = xts_test_bytes(32, 12);
  const aes_ks ks1 = make_ks(k1.data(), 32), ks2 = make_ks(k2.data(), 32);
  const auto data = xts_test_bytes(4 * 512, 13);
  const uint64_t unit = 0x0123456789abcdefull;
  // The reference enciphers each 512-byte unit with the tweak unit plus the unit index, as 16
  // little-endian bytes; KEY is k1 followed by k2.
  const std::string ref = xts_python(
      data,
      "KEY = bytes.fromhex('" + hex(k1.data(), 32) + hex(k2.data(), 32) +
          "')\nUNIT = " + std::to_string(unit) + "\n",
      "out = b''\n"
      "for i in range(0, len(DATA), 512):\n"
      "    e = Cipher(algorithms.AES(KEY), modes.XTS((UNIT + i // 512).to_bytes(16, 'little'))).encryptor()\n"
      "    out += e.update(DATA[i:i + 512]) + e.finalize()\n"
      "print(out.hex())\n");
  for_each_path([&] {
    auto buf = data;
    ASSERT_EQ(aes_xts_encrypt(buf.data(), 4 * 512, unit, &ks1, &ks2, AES_CIPHER_ID), 0);
    EXPECT_EQ(hex(buf.data(), buf.size()) + "\n", ref);
    ASSERT_EQ(aes_xts_decrypt(buf.data(), 4 * 512, unit, &ks1, &ks2, AES_CIPHER_ID), 0);
    EXPECT_EQ(buf, data);
  });
}

TEST(AesXts, PartialUnitsAndOtherIdsAreRefused) {
  const auto key = xts_test_bytes(32, 5);
  const aes_ks ks = make_ks(key.data(), 32);
  const auto data = xts_test_bytes(2048, 6);
  for_each_path([&] {
    // Lengths that are not whole 512-byte units, a single 16-byte block included, return -1 and
    // leave the buffer unchanged; an unknown id is refused the same way, and a zero length returns
    // 0.
    for (uint32_t len : {16u, 100u, 511u, 513u, 2047u}) {
      auto buf = data;
      EXPECT_EQ(aes_xts_encrypt(buf.data(), len, 0, &ks, &ks, AES_CIPHER_ID), -1) << len;
      EXPECT_EQ(aes_xts_decrypt(buf.data(), len, 0, &ks, &ks, AES_CIPHER_ID), -1) << len;
      EXPECT_EQ(buf, data) << len;
    }
    auto buf = data;
    EXPECT_EQ(aes_xts_encrypt(buf.data(), 2048, 0, &ks, &ks, 2), -1);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(aes_xts_encrypt(buf.data(), 0, 0, &ks, &ks, AES_CIPHER_ID), 0);
  });
}

/*
 * Tests the threaded block-storage cipher context, which enciphers 512-byte units with XTS-AES
 * using its one 32-byte key as both XTS keys, the first unit being the byte offset divided by 512.
 * Contexts come from cipher_bs_open_imp with a thread count, are keyed by cipher_setkey and closed
 * through ctx_ptr. Results are checked against OpenSSL and the reference script
 * tests/support/xts_ref.py, against one-thread runs, and against aes_xts_encrypt called directly
 * with ctx->ks. The AES-NI switch is process-wide, so a test that flips it sets it back to false.
 */
#include "libcrypt/crypt_bs2.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "libcrypt/aes_cpu.h"
#include "libpal/string/str_vector.h"
#include "support/test_util.h"
#include "xts_ref.h"

namespace {

// Closing goes through cipher_bs_close, so an assertion that returns early still frees the
// context.
struct ctx_closer {
  void operator()(cipher_bs_ctx* c) const { cipher_bs_close(c); }
};
using ctx_ptr = std::unique_ptr<cipher_bs_ctx, ctx_closer>;

// A context whose keying failed is still returned; a null context is flagged here and left for the
// caller's ASSERT.
ctx_ptr open_keyed(const std::vector<uint8_t>& key, int32_t threads) {
  ctx_ptr c(cipher_bs_open_imp("aes", threads));
  EXPECT_NE(c, nullptr);
  if (c) {
    EXPECT_EQ(cipher_setkey(c.get(), key.data()), 0);
  }
  return c;
}

// The reference XTS of tests/support/xts_ref.py. Prints OpenSSL's
// decryption of CT, then the reference encryption of PT.
const std::string kReference = "exec(open('" + test_data_path("support/xts_ref.py") + R"(').read())
pt, ct = DATA[:N], DATA[N:]
ref = enc_ref(pt, OFF, KEY)
assert dec_openssl(ref, OFF, KEY) == pt
print(dec_openssl(ct, OFF, KEY).hex())
print(ref.hex())
)";
}  // namespace

// Buffers below and above the pool threshold, at offsets other than 0, for
// several thread counts, on each AES path: what we encrypt OpenSSL decrypts,
// and what the reference encrypts we decrypt.
TEST(CipherBs, MatchesOpenSslXtsWithKeyAsBothHalves) {
  // The last offset, 2^33 + 512, does not fit in 32 bits; its first unit is 2^24 + 1.
  struct {
    uint32_t len;
    int64_t offset;
    int32_t threads;
  } cases[] = {
      {512, 512, 1},           {8 * 512, 1048576, 2},
      {0x10000, 77 * 512, 3},  {0x10000 + 512, 1001 * 512, 3},
      {300 * 512, 5 * 512, 8}, {0x100000, (int64_t{1} << 33) + 512, 6},
  };
  const auto key = xts_test_bytes(32, 42);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " offset " << c.offset << " threads " << c.threads);
    const auto pt = xts_test_bytes(c.len, c.len + static_cast<uint32_t>(c.threads));
    ctx_ptr ctx = open_keyed(key, c.threads);
    ASSERT_NE(ctx, nullptr);
    auto ct = pt;
    ASSERT_EQ(cipher_bs_enc(ctx.get(), c.offset, ct.data(), c.len), 0);
    // both holds PT then CT, so one Python run, which splits them at N, can decrypt ours with
    // OpenSSL and make the reference for PT.
    auto both = pt;
    both.insert(both.end(), ct.begin(), ct.end());
    const std::string out =
        xts_python(both,
                   "KEY = bytes.fromhex('" + hex(key.data(), 32) + "')\nOFF = " + std::to_string(c.offset) +
                       "\nN = " + std::to_string(c.len) + "\n",
                   kReference);
    // The first output line is OpenSSL's decryption of our CT, the second the reference ciphertext
    // of PT.
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(out.substr(0, nl), hex(pt.data(), pt.size())) << "OpenSSL could not decrypt ours";
    const auto ref = unhex_bytes(out.substr(nl + 1));
    EXPECT_EQ(ref, ct) << "our ciphertext differs from the reference";
    // The same context decrypts the reference and encrypts again, first with AES-NI allowed, then
    // on the forced portable path.
    for (bool portable : {false, true}) {
      aes_cpu_ni_disable(portable);
      auto buf = ref;
      ASSERT_EQ(cipher_bs_dec(ctx.get(), c.offset, buf.data(), c.len), 0);
      EXPECT_EQ(buf, pt) << (portable ? "portable" : "default");
      ASSERT_EQ(cipher_bs_enc(ctx.get(), c.offset, buf.data(), c.len), 0);
      EXPECT_EQ(buf, ct) << (portable ? "portable" : "default");
    }
    aes_cpu_ni_disable(false);
  }
}

// One call of 1 MiB (cut up on the pool) gives the bytes of sixteen 64 KiB
// calls on the caller's thread, whatever the worker count.
TEST(CipherBs, PoolGivesTheBytesOfOneThread) {
  const auto key = xts_test_bytes(32, 9);
  const auto pt = xts_test_bytes(0x100000, 10);
  // Sixteen 64 KiB calls on a one-thread context give the expected bytes; each covers 128 units,
  // so call i starts at unit offset / 512 + 128 i.
  for (int64_t offset : {int64_t{0}, int64_t{77 * 512}}) {
    std::vector<uint8_t> pieces = pt;
    {
      ctx_ptr one = open_keyed(key, 1);
      for (uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(cipher_bs_enc(one.get(), offset + i * 0x10000, pieces.data() + i * 0x10000, 0x10000), 0);
    }
    for (int32_t threads : {1, 3, 6, 8}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " threads " << threads);
      ctx_ptr ctx = open_keyed(key, threads);
      auto buf = pt;
      ASSERT_EQ(cipher_bs_enc(ctx.get(), offset, buf.data(), 0x100000), 0);
      EXPECT_TRUE(buf == pieces);
      ASSERT_EQ(cipher_bs_dec(ctx.get(), offset, buf.data(), 0x100000), 0);
      EXPECT_TRUE(buf == pt);
    }
  }
}

TEST(CipherBs, FirstUnitNumberIsOffsetOver512) {
  const auto key = xts_test_bytes(32, 21);
  const auto pt = xts_test_bytes(1024, 22);
  ctx_ptr ctx = open_keyed(key, 2);
  auto a = pt, b = pt;
  // 1048576 / 512 = 2048, so the result must equal aes_xts_encrypt at unit 2048 with ctx->ks as
  // both keys.
  ASSERT_EQ(cipher_bs_enc(ctx.get(), 1048576, a.data(), 1024), 0);
  ASSERT_EQ(aes_xts_encrypt(b.data(), 1024, 2048, &ctx->ks, &ctx->ks, AES_CIPHER_ID), 0);
  EXPECT_EQ(a, b);
}

// A partial unit cannot be enciphered by unit: the call fails and leaves
// the buffer as it was rather than leaving bytes in the clear.
TEST(CipherBs, PartialUnitsAreRefused) {
  const auto key = xts_test_bytes(32, 31);
  const auto pt = xts_test_bytes(0x30000, 32);
  ctx_ptr ctx = open_keyed(key, 3);
  // Each length leaves a remainder modulo 512, even those above 64 KiB (0x10000 + 100, 0x20001);
  // both directions must return -1, set EINVAL, print the message and leave the buffer untouched.
  for (uint32_t len : {1u, 100u, 511u, 513u, 0x10000u + 100u, 0x20001u}) {
    for (bool enc : {true, false}) {
      auto buf = pt;
      // Cleared so the check sees only the errno set by this call.
      errno = 0;
      stderr_capture cap;
      const int r = enc ? cipher_bs_enc(ctx.get(), 512, buf.data(), len)
                        : cipher_bs_dec(ctx.get(), 512, buf.data(), len);
      EXPECT_EQ(r, -1) << len;
      EXPECT_EQ(errno, EINVAL) << len;
      EXPECT_NE(cap.text().find("is not a whole number of 512-byte units"), std::string::npos);
      EXPECT_TRUE(buf == pt) << len;
    }
  }
}

TEST(CipherBs, OnlyAesIsKnown) {
  // Names must match exactly, case included: "AES", "aes256", empty and null are refused.
  for (const char* name : {"AES", "des", "aes256", "", static_cast<const char*>(nullptr)})
    EXPECT_EQ(cipher_bs_open(name), nullptr) << (name ? name : "(null)");
  cipher_bs_ctx* ctx = cipher_bs_open("aes");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->id, AES_CIPHER_ID);
  // Opened without a thread count, the context still has at least one thread.
  EXPECT_GE(ctx->threads, 1);
  EXPECT_EQ(cipher_bs_close(ctx), 0);
  // The name list holds only aes and is freed by the caller.
  str_vector* names = cipher_bs_names();
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->len, 1u);
  EXPECT_STREQ(names->items[0], "aes");
  str_vector_free(names);
}

TEST(CipherBs, LaterKeyReplacesTheSchedules) {
  const auto k1 = xts_test_bytes(32, 51), k2 = xts_test_bytes(32, 52);
  const auto pt = xts_test_bytes(2048, 53);
  ctx_ptr a = open_keyed(k1, 1), b = open_keyed(k2, 1);
  // Keying a again with k2 replaces its schedules, so its output equals that of b, keyed with k2
  // from the start; the last check makes sure the data really was enciphered.
  ASSERT_EQ(cipher_setkey(a.get(), k2.data()), 0);
  auto x = pt, y = pt;
  cipher_bs_enc(a.get(), 0, x.data(), 2048);
  cipher_bs_enc(b.get(), 0, y.data(), 2048);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, pt);
}

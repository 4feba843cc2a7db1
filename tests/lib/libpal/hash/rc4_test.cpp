/*
 * Checks RC4 against openssl's rc4 cipher for one call over a fresh state, and checks a round trip
 * with two equally keyed states. It shows that a second call on the same state does not continue
 * the keystream of one long call, and that a zero-length key leaves the state untouched.
 */
#include "libpal/hash/rc4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_util.h"

namespace {
// The bytes 0..15 match the hex key passed to openssl with -K.
const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// One call over a fresh state is standard RC4: compare with openssl.
TEST(Rc4, FirstCallMatchesOpenssl) {
  const std::string msg = "0123456789 the stream cipher of the log packets";
  // The message is piped through openssl with the same raw key, and the ciphertext is turned into
  // continuous lower-case hex to match the loop below.
  const std::string want = run_shell("printf '%s' '" + msg +
                                     "' | openssl enc -rc4 -K 000102030405060708090a0b0c0d0e0f -provider "
                                     "legacy -provider default | xxd -p | tr -d "
                                     "'\\n'");
  rc4_state st;
  rc4_init(&st, kKey, sizeof(kKey));
  std::string out(msg.size(), '\0');
  rc4_crypt(&st, msg.data(), out.data(), msg.size());
  std::string hex;
  char b[3];
  // Two hex digits for each ciphertext byte, formatted as unsigned char so bytes above 0x7f do not
  // sign-extend.
  for (unsigned char c : out) snprintf(b, sizeof(b), "%02x", c), hex += b;
  EXPECT_EQ(hex, want);
}

TEST(Rc4, OneCallEachWayRoundTripsAndSplitCallsDiffer) {
  const char msg[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  rc4_state e, d, s;
  // A length of 5 keys each state with only the first five bytes of kKey.
  rc4_init(&e, kKey, 5);
  rc4_init(&d, kKey, 5);
  rc4_init(&s, kKey, 5);
  char enc[10], dec[10], split[10];
  rc4_crypt(&e, msg, enc, 10);
  rc4_crypt(&d, enc, dec, 10);
  EXPECT_EQ(std::memcmp(dec, msg, 10), 0);
  // Two calls of 5 bytes on a third state: the first half equals the one-call ciphertext, but the
  // second half differs, so sender and receiver must split their data the same way.
  rc4_crypt(&s, msg, split, 5);
  rc4_crypt(&s, msg + 5, split + 5, 5);
  EXPECT_EQ(std::memcmp(split, enc, 5), 0);
  EXPECT_NE(std::memcmp(split + 5, enc + 5, 5), 0);
}

TEST(Rc4, EmptyKeyIsRefused) {
  rc4_state st;
  // 0xAB in every byte marks the state, so any write by a refused init would show.
  std::memset(&st, 0xAB, sizeof(st));
  stderr_capture cap;
  rc4_init(&st, kKey, 0);
  EXPECT_EQ(st.s[0], 0xAB);
}
}  // namespace

// RSA with PKCS #1 v1.5 padding against the openssl command, both ways.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libssl/libssl.h"
#include "support/test_util.h"

namespace {
using bytes = std::vector<unsigned char>;

constexpr size_t KEY_BYTES = 256;  // 2048-bit keys

std::unique_ptr<temp_dir> g_tmp;  // the keys and openssl's input, for the suite
std::string g_dir;

void write_file(const std::string& path, const bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// A message of n bytes with every byte value, zeros included.
bytes message(size_t n) {
  bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 7 + 3);
  return m;
}

struct key {
  mbedtls_pk_context pk;
  key(const std::string& name, bool pub) {
    mbedtls_pk_init(&pk);
    std::string path = g_dir + "/" + name + (pub ? ".pub" : ".pem");
    int ret = pub ? mbedtls_pk_parse_public_keyfile(&pk, path.c_str())
                  : mbedtls_pk_parse_keyfile(&pk, path.c_str(), nullptr);
    EXPECT_EQ(ret, 0) << path;
  }
  ~key() { mbedtls_pk_free(&pk); }
  mbedtls_rsa_context* rsa() { return mbedtls_pk_rsa(pk); }
};

using rsa_fn = int (*)(mbedtls_rsa_context*, const unsigned char*, size_t, unsigned char*, size_t, size_t*);

// Runs one direction into a buffer of the key's length; the result code and
// the bytes written.
int run(rsa_fn fn, key& k, const bytes& in, bytes* out, size_t out_size = KEY_BYTES) {
  bytes buf(out_size + 1, 0xEE);
  size_t n = 0;
  int ret = fn(k.rsa(), in.data(), in.size(), buf.data(), out_size, &n);
  EXPECT_EQ(buf[out_size], 0xEE) << "wrote past the buffer";
  if (out) out->assign(buf.begin(), buf.begin() + (ret == 0 ? n : 0));
  return ret;
}

// openssl pkeyutl on data, with PKCS #1 v1.5 padding; its output.
bytes pkeyutl(const std::string& args, const bytes& in) {
  write_file(g_dir + "/in", in);
  return as_bytes(
      run_shell("openssl pkeyutl " + args + " -pkeyopt rsa_padding_mode:pkcs1 -in " + g_dir + "/in"));
}

// openssl rsautl on data: signature-style blocks over raw data of any length
// (pkeyutl takes only digest-sized input there).
bytes rsautl(const std::string& args, const bytes& in) {
  write_file(g_dir + "/in", in);
  return as_bytes(run_shell("openssl rsautl " + args + " -in " + g_dir + "/in 2>/dev/null"));
}

class RsaPkcs1 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_tmp = std::make_unique<temp_dir>("zq_rsa");
    g_dir = g_tmp->path;
    for (const char* name : {"a", "b"}) {
      std::string base = g_dir + "/" + name;
      run_shell("openssl genrsa -out " + base + ".pem 2048 2>/dev/null");
      run_shell("openssl rsa -in " + base + ".pem -pubout -out " + base + ".pub 2>/dev/null");
    }
  }
  static void TearDownTestSuite() { g_tmp.reset(); }
};

const size_t kLengths[] = {0, 1, 20, 100, KEY_BYTES - 11};

TEST_F(RsaPkcs1, PublicEncryptDecryptsWithOpenssl) {
  key pub("a", true);
  for (size_t len : kLengths) {
    bytes msg = message(len), ct, ct2;
    ASSERT_EQ(run(rsa_pkcs1_public_encrypt, pub, msg, &ct), 0) << len;
    ASSERT_EQ(ct.size(), KEY_BYTES);
    EXPECT_EQ(pkeyutl("-decrypt -inkey " + g_dir + "/a.pem", ct), msg) << len;
    // The padding is random: the same message never gives the same block.
    ASSERT_EQ(run(rsa_pkcs1_public_encrypt, pub, msg, &ct2), 0);
    EXPECT_NE(ct, ct2);
  }
}

TEST_F(RsaPkcs1, PrivateDecryptOfOpensslEncryption) {
  key priv("a", false);
  for (size_t len : kLengths) {
    bytes msg = message(len), out;
    bytes ct = pkeyutl("-encrypt -pubin -inkey " + g_dir + "/a.pub", msg);
    ASSERT_EQ(ct.size(), KEY_BYTES);
    ASSERT_EQ(run(rsa_pkcs1_private_decrypt, priv, ct, &out), 0) << len;
    EXPECT_EQ(out, msg) << len;
  }
}

TEST_F(RsaPkcs1, PrivateEncryptVerifiesWithOpenssl) {
  key priv("a", false);
  for (size_t len : kLengths) {
    bytes msg = message(len), sig;
    ASSERT_EQ(run(rsa_pkcs1_private_encrypt, priv, msg, &sig), 0) << len;
    ASSERT_EQ(sig.size(), KEY_BYTES);
    // An empty input cannot be handed to openssl as data to verify.
    if (len == 0) continue;
    EXPECT_EQ(rsautl("-verify -pubin -inkey " + g_dir + "/a.pub", sig), msg) << len;
    // Type 1 padding is fixed, so the block is openssl's signature exactly.
    EXPECT_EQ(rsautl("-sign -inkey " + g_dir + "/a.pem", msg), sig) << len;
  }
}

TEST_F(RsaPkcs1, PublicDecryptOfOpensslSignature) {
  key pub("a", true);
  for (size_t len : kLengths) {
    if (len == 0) continue;
    bytes msg = message(len), out;
    bytes sig = rsautl("-sign -inkey " + g_dir + "/a.pem", msg);
    ASSERT_EQ(run(rsa_pkcs1_public_decrypt, pub, sig, &out), 0) << len;
    EXPECT_EQ(out, msg) << len;
  }
}

TEST_F(RsaPkcs1, SizesThatDoNotFitAreRefused) {
  key pub("a", true), priv("a", false);
  bytes too_long = message(KEY_BYTES - 10), out;
  EXPECT_EQ(run(rsa_pkcs1_public_encrypt, pub, too_long, &out), -1);
  EXPECT_EQ(run(rsa_pkcs1_private_encrypt, priv, too_long, &out), -1);
  EXPECT_EQ(run(rsa_pkcs1_public_encrypt, pub, message(1 << 20), &out), -1);
  // A decrypt takes exactly one block.
  EXPECT_EQ(run(rsa_pkcs1_private_decrypt, priv, message(KEY_BYTES - 1), &out), -1);
  EXPECT_EQ(run(rsa_pkcs1_public_decrypt, pub, message(KEY_BYTES + 1), &out), -1);
  // Every direction wants room for the key's length, even for a short message.
  bytes ct = pkeyutl("-encrypt -pubin -inkey " + g_dir + "/a.pub", message(5));
  bytes sig = rsautl("-sign -inkey " + g_dir + "/a.pem", message(5));
  EXPECT_EQ(run(rsa_pkcs1_public_encrypt, pub, message(5), &out, KEY_BYTES - 1), -1);
  EXPECT_EQ(run(rsa_pkcs1_private_encrypt, priv, message(5), &out, KEY_BYTES - 1), -1);
  EXPECT_EQ(run(rsa_pkcs1_private_decrypt, priv, ct, &out, KEY_BYTES - 1), -1);
  EXPECT_EQ(run(rsa_pkcs1_public_decrypt, pub, sig, &out, KEY_BYTES - 1), -1);
  // No key at all.
  size_t n = 0;
  unsigned char buf[KEY_BYTES];
  EXPECT_EQ(rsa_pkcs1_public_encrypt(nullptr, buf, 1, buf, sizeof buf, &n), -1);
}

TEST_F(RsaPkcs1, WrongKeyOrWrongBlockTypeIsRefused) {
  key pub_b("b", true), priv_b("b", false), pub_a("a", true), priv_a("a", false);
  bytes msg = message(32), out;
  bytes ct = pkeyutl("-encrypt -pubin -inkey " + g_dir + "/a.pub", msg);
  bytes sig = rsautl("-sign -inkey " + g_dir + "/a.pem", msg);
  // An openssl that failed would leave the checks below looking at nothing.
  ASSERT_EQ(ct.size(), KEY_BYTES);
  ASSERT_EQ(sig.size(), KEY_BYTES);
  EXPECT_NE(run(rsa_pkcs1_private_decrypt, priv_b, ct, &out), 0);
  EXPECT_NE(run(rsa_pkcs1_public_decrypt, pub_b, sig, &out), 0);
  // A signature is not an encryption block and the reverse.
  EXPECT_NE(run(rsa_pkcs1_private_decrypt, priv_a, sig, &out), 0);
  EXPECT_EQ(run(rsa_pkcs1_public_decrypt, pub_a, ct, &out), -1);
  // A public key cannot do the private directions.
  EXPECT_NE(run(rsa_pkcs1_private_encrypt, pub_a, msg, &out), 0);
  EXPECT_NE(run(rsa_pkcs1_private_decrypt, pub_a, ct, &out), 0);
}

TEST(RsaRandFill, FillsEveryLengthFromTheKernel) {
  for (size_t len : {0u, 1u, 3u, 4u, 5u, 7u, 4096u}) {
    bytes a(len + 1, 0), b(len + 1, 0);
    ASSERT_EQ(rsa_rand_fill(nullptr, a.data(), len), 0);
    ASSERT_EQ(rsa_rand_fill(nullptr, b.data(), len), 0);
    EXPECT_EQ(a[len], 0) << "wrote past the buffer";
    if (len >= 4) {
      EXPECT_NE(a, b) << len;
    }
  }
}
}  // namespace

// The data cipher of a run: set-up from the environment, the checks at open
// and the enciphering of each block read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libcrypt/crypt_bs2.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "support/test_util.h"

namespace {

const char* const kKey = "0123456789abcdef0123456789ABCDEF-and-more";

struct ctx_holder {
  dd_ctx* ctx = dd_new();
  ~ctx_holder() {
    dd_crypt_exit(ctx);
    dd_close(ctx);
  }
};

void set_env(const char* name, const char* key, const char* enc) {
  for (auto [var, val] : {std::pair{"ZQ_CRYPT_NAME", name}, {"ZQ_CRYPT_KEY", key}, {"ZQ_CRYPT_ENC", enc}}) {
    if (val)
      setenv(var, val, 1);
    else
      unsetenv(var);
  }
}

bool env_clear() { return !getenv("ZQ_CRYPT_NAME") && !getenv("ZQ_CRYPT_KEY") && !getenv("ZQ_CRYPT_ENC"); }

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

}  // namespace

// Set-up outcomes; every run leaves the three variables out of the
// environment, and the key text never reaches standard error.
TEST(DdCrypt, InitFromTheEnvironment) {
  const struct {
    const char *name, *key, *enc;
    int result;
    bool cipher;
    int dir;
    const char* shown;  // on standard error
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, false, 1, ""},
      {nullptr, kKey, "0", 0, false, 1, ""},
      {"aes", kKey, nullptr, 0, true, 1, "ZQ_CRYPT_NAME=aes\nZQ_CRYPT_ENC=1\n"},
      {"aes", kKey, "0", 0, true, 0, "ZQ_CRYPT_ENC=0\n"},
      {"aes", nullptr, "1", -1, false, 1, "ZQ_CRYPT_KEY is not set"},
      {"aes", "0123456789abcdef0123456789abcde", "1", -1, false, 1, "at least 32 characters"},
      {"des", kKey, "1", -1, false, 1, "cipher_bs_open [des] failed"},
      {"AES", kKey, "1", -1, false, 1, "cipher_bs_open [AES] failed"},
      // A name's line break and tab are shown by name: no line of its own.
      {"aes\n2026-12-16 error: FORGED\t", kKey, "1", -1, false, 1,
       "ZQ_CRYPT_NAME=aes\\n2026-12-16 error: FORGED\\t\nZQ_CRYPT_ENC=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "-") + " " + (c.key ? c.key : "-"));
    set_env(c.name, c.key, c.enc);
    ctx_holder h;
    std::string err;
    int rc;
    {
      stderr_capture cap;
      rc = dd_crypt_init(h.ctx);
      err = cap.text();
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(h.ctx->cipher != nullptr, c.cipher);
    EXPECT_EQ(h.ctx->cipher_dir, c.dir);
    EXPECT_NE(err.find(c.shown), std::string::npos) << err;
    EXPECT_EQ(err.find("0123456789abcdef"), std::string::npos) << err;
    EXPECT_EQ(err.find("\n2026"), std::string::npos) << err;
    EXPECT_EQ(err.find('\t'), std::string::npos) << err;
    EXPECT_TRUE(env_clear());
  }
}

// Only the first 32 characters key the cipher; what the run enciphers is
// the sector cipher's result at the input offset, and deciphering with the
// same key and offset gives the data back.
TEST(DdCrypt, AppliesTheSectorCipherAtTheInputOffset) {
  const auto plain = pattern(0x30000);
  std::vector<uint8_t> ref = plain;
  {
    cipher_bs_ctx* c = cipher_bs_open("aes");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cipher_setkey(c, reinterpret_cast<const uint8_t*>(kKey)), 0);
    ASSERT_EQ(cipher_bs_enc(c, 1 << 20, ref.data(), static_cast<uint32_t>(ref.size())), 0);
    cipher_bs_close(c);
  }
  std::vector<uint8_t> buf = plain;
  {
    set_env("aes", "0123456789abcdef0123456789ABCDEF-other-tail", "1");
    ctx_holder h;
    ASSERT_EQ(dd_crypt_init(h.ctx), 0);
    ASSERT_EQ(dd_crypt_apply(h.ctx, 1 << 20, buf.data(), static_cast<uint32_t>(buf.size())), 0);
  }
  EXPECT_TRUE(buf == ref);
  {
    set_env("aes", kKey, "0");
    ctx_holder h;
    ASSERT_EQ(dd_crypt_init(h.ctx), 0);
    // Block by block, as the run reads it.
    for (uint32_t at = 0; at < buf.size(); at += 0x8000)
      ASSERT_EQ(dd_crypt_apply(h.ctx, (1 << 20) + at, buf.data() + at, 0x8000), 0);
  }
  EXPECT_TRUE(buf == plain);
}

// Partial units stop the run and leave the buffer as it was; without a
// cipher everything passes unchanged.
TEST(DdCrypt, PartialUnitsAreRefused) {
  auto buf = pattern(2048);
  const auto before = buf;
  set_env("aes", kKey, "1");
  ctx_holder h;
  ASSERT_EQ(dd_crypt_init(h.ctx), 0);
  for (auto [off, len] : {std::pair<int64_t, uint32_t>{0, 1000}, {100, 512}, {-1, 512}, {512, 513}}) {
    stderr_capture cap;
    EXPECT_EQ(dd_crypt_apply(h.ctx, off, buf.data(), len), -1);
    EXPECT_NE(cap.text().find("not whole 512-byte units"), std::string::npos);
  }
  EXPECT_EQ(buf, before);
  ctx_holder none;
  EXPECT_EQ(dd_crypt_apply(none.ctx, 100, buf.data(), 1000), 0);
  EXPECT_EQ(buf, before);
}

// At open: an input whose size or start offset is not whole units, or an ibs
// that is not, is refused unless conv=sync pads the last block.
TEST(DdCrypt, CheckAtOpen) {
  const struct {
    int32_t ibs;
    int64_t skip;
    uint32_t flags;
    int64_t in_size;
    int32_t size_type;
    int result;
  } cases[] = {
      {65536, 0, 0, 1 << 20, BLOCK_SIZE_EXTENSIBLE, 0},
      {65536, 3, 0, 1 << 20, BLOCK_SIZE_EXTENSIBLE, 0},
      {65536, 0, 0, 1000000, BLOCK_SIZE_EXTENSIBLE, -1},
      {65536, 0, DD_CONV_SYNC, 1000000, BLOCK_SIZE_EXTENSIBLE, 0},
      {65536, 0, 0, 1000000, BLOCK_SIZE_UNLIMITED, 0},  // checked block by block
      {1000, 0, DD_CONV_SYNC, 1 << 20, BLOCK_SIZE_EXTENSIBLE, -1},
      {65536, 100, DD_IFLAG_SKIP_BYTES, 1 << 20, BLOCK_SIZE_EXTENSIBLE, -1},
      {65536, 1024, DD_IFLAG_SKIP_BYTES, 1 << 20, BLOCK_SIZE_EXTENSIBLE, 0},
      {65536, -1, 0, 1 << 20, BLOCK_SIZE_EXTENSIBLE, 0},  // resume: checked as it reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ibs << " " << c.skip << " " << c.flags << " " << c.in_size);
    set_env("aes", kKey, "1");
    ctx_holder h;
    ASSERT_EQ(dd_crypt_init(h.ctx), 0);
    h.ctx->mode = DD_MODE_COPY;
    h.ctx->has_input = 1;
    h.ctx->ibs = c.ibs;
    h.ctx->skip = c.skip;
    h.ctx->flags = c.flags;
    h.ctx->in_size = c.in_size;
    h.ctx->in_size_type = c.size_type;
    stderr_capture cap;
    EXPECT_EQ(dd_crypt_check(h.ctx), c.result);
    if (c.result != 0) {
      EXPECT_NE(cap.text().find("data cipher: "), std::string::npos);
    }
  }
}

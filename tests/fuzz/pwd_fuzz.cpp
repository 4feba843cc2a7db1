// What a login server reads from a client: the scrambled user and password
// texts (Base64) and the user names, passwords and keys of the login
// checks. Input: a selector byte, then texts separated by NUL bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpwd/libpwd.h"

namespace {

const char kKey[] = "0123456789abcdef0123456789abcdef01234567";

std::vector<std::string> split(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size && out.size() < 4; ++i) {
    if (data[i] == 0)
      out.emplace_back();
    else
      out.back() += static_cast<char>(data[i]);
  }
  out.resize(4);
  return out;
}

libpwd_ctx* table() {
  static libpwd_ctx* ctx = [] {
    libpwd_conf conf{};
    conf.login_fail_count = 3;
    conf.max_ip_count = 8;
    conf.user = "admin";
    conf.passwd = "s3cret";
    return libpwd_init(&conf);
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t sel = data[0];
  const auto t = split(data + 1, size - 1);

  // Any text unscrambles into a buffer of any size without overflow, and
  // what comes out scrambles back to an equal text.
  const size_t cap = 1 + sel % 64;
  std::vector<char> out(cap + 16, '\x5a');
  const int n = libpwd_unscramble(t[0].c_str(), kKey, out.data(), cap);
  FUZZ_CHECK(n < static_cast<int>(cap), "unscramble returned %d for a buffer of %zu", n, cap);
  FUZZ_CHECK(out[cap] == '\x5a', "unscramble wrote past its buffer");
  if (n >= 0) {
    FUZZ_CHECK(out[n] == 0, "unscramble did not terminate");
    if (strlen(out.data()) == static_cast<size_t>(n)) {
      std::vector<char> again(2 * cap + 8);
      std::vector<char> back(cap + 1);
      FUZZ_CHECK(libpwd_scramble(out.data(), kKey, again.data(), again.size()) >= 0, "scramble failed");
      FUZZ_CHECK(libpwd_unscramble(again.data(), kKey, back.data(), back.size()) == n, "round trip length");
      FUZZ_CHECK(strcmp(back.data(), out.data()) == 0, "round trip text");
    }
  }

  // The checks never accept a wrong answer.
  libpwd_ctx* ctx = table();
  char err[64];
  const char* addr = (sel & 0x80) ? t[3].c_str() : "10.0.0.1";
  const int r = libpwd_check_user_pwd(ctx, addr, t[1].c_str(), t[2].c_str(), err, sizeof err);
  char form[LIBPWD_FORM_SIZE];
  libpwd_pwd_form("s3cret", form, sizeof form);
  const bool right = t[1] == "admin" && (t[2] == "s3cret" || t[2] == form);
  FUZZ_CHECK(r != 0 || right, "accepted [%s]", t[1].c_str());
  char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
  if (libpwd_user_key(ctx, addr, t[1].c_str(), cert, sizeof cert, key, sizeof key, err, sizeof err) == 0)
    FUZZ_CHECK(
        libpwd_check_key(ctx, addr, t[1].c_str(), t[2].c_str(), key, err, sizeof err) != 0 || t[2] == key,
        "key accepted");
  if (sel & 0x40) libpwd_check_user_pwd(ctx, addr, "admin", "s3cret", err, sizeof err);  // unlock
  return 0;
}

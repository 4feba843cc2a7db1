// The server's user table, challenges, checks and address lockout, with the
// expected forms and keys computed by the python reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libpwd/libpwd.h"
#include "support/test_util.h"

namespace {

// Unlike the client suite there is no hex helper, because every value passed here is plain ASCII.
std::string ref_python(const std::string& code) {
  return run_python("import sys\nsys.path.insert(0, '" + test_data_path("support") +
                    "')\nimport zqsd_login_ref as ref\n" + code);
}

// The lockout's clock, moved by hand.
std::atomic<uint64_t> g_now{1000};
uint64_t fake_now() { return g_now.load(); }

// Fixture with one user, admin/s3cret, on a fresh clock and with no key prefix, so keys match the
// reference default. A fail_count of 0 turns the lockout off, and a lock_minutes of 0 falls back
// to 60, as the lockout tests show.
struct table {
  explicit table(int fail_count = 0, int lock_minutes = 0, int max_ip = 0) {
    unsetenv(LIBPWD_PREFIX_ENV);
    g_now = 1000;
    libpwd_conf conf{};
    conf.login_fail_count = fail_count;
    conf.lock_minutes = lock_minutes;
    conf.max_ip_count = max_ip;
    conf.user = "admin";
    conf.passwd = "s3cret";
    conf.now_ms = fake_now;
    ctx = libpwd_init(&conf);
  }
  ~table() { libpwd_exit(ctx); }
  // Clears err first so a stale message from an earlier call cannot pass a check. The results seen
  // are 0 for accepted, 1 for refused and 2 for a locked address.
  int check(const char* addr, const char* user, const char* pwd) {
    err[0] = 0;
    return libpwd_check_user_pwd(ctx, addr, user, pwd, err, sizeof err);
  }
  libpwd_ctx* ctx;
  char err[256] = "";
};

constexpr uint64_t kMinute = 60000;

TEST(LibpwdUsers, AddSetDeleteAndErrors) {
  table t;
  ASSERT_NE(t.ctx, nullptr);
  char err[256];
  EXPECT_EQ(libpwd_has_user(t.ctx, "admin"), 1);
  EXPECT_EQ(libpwd_add_user(t.ctx, "admin", "x", 1, err, sizeof err), -1);
  EXPECT_STREQ(err, "User [admin] already exists");
  // One message covers all characters, and the loop shows that tab, newline and the empty string
  // are refused under it too.
  const char* kUserErr = "user is invalid, Cannot use [;/\\\"'?:@# ]";
  const char* kPwdErr = "passwd is invalid, Cannot use [;/\\\"'?:@# ]";
  for (const char* bad :
       {":", "a b", "a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a@b", "a#b", "a\tb", "a\nb", ""}) {
    EXPECT_EQ(libpwd_add_user(t.ctx, bad, "pw", 0, err, sizeof err), -1) << bad;
    EXPECT_STREQ(err, kUserErr);
    EXPECT_EQ(libpwd_add_user(t.ctx, "bob", bad, 0, err, sizeof err), -1) << bad;
    EXPECT_STREQ(err, kPwdErr);
  }
  EXPECT_EQ(libpwd_has_user(t.ctx, "bob"), 0);
  EXPECT_EQ(libpwd_add_user(t.ctx, "bob", "pw1", 7, err, sizeof err), 0);
  // Values may be negative. An unknown user reads as 0, so 0 alone does not prove the user exists;
  // has_user tells.
  EXPECT_EQ(libpwd_get_value(t.ctx, "bob"), 7);
  EXPECT_EQ(libpwd_set_value(t.ctx, "bob", -3), 0);
  EXPECT_EQ(libpwd_get_value(t.ctx, "bob"), -3);
  EXPECT_EQ(libpwd_set_value(t.ctx, "nobody", 1), -1);
  EXPECT_EQ(libpwd_get_value(t.ctx, "nobody"), 0);
  EXPECT_EQ(libpwd_set_pwd(t.ctx, "nobody", "pw", err, sizeof err), -1);
  EXPECT_STREQ(err, "User [nobody] not exists");
  EXPECT_EQ(t.check("10.0.0.1", "bob", "pw1"), 0);
  EXPECT_EQ(libpwd_set_pwd(t.ctx, "bob", "pw2", err, sizeof err), 0);
  // set_pwd takes effect at once: the old password is refused right away.
  EXPECT_EQ(t.check("10.0.0.1", "bob", "pw1"), 1);
  EXPECT_EQ(t.check("10.0.0.1", "bob", "pw2"), 0);

  std::map<std::string, int32_t> seen;
  // A captureless lambda converts to the C callback type, and the map travels through the void*
  // argument.
  libpwd_foreach(
      t.ctx,
      [](void* arg, const char* user, int32_t value) {
        (*static_cast<std::map<std::string, int32_t>*>(arg))[user] = value;
      },
      &seen);
  // The initial user from the configuration carries the value 0.
  EXPECT_EQ(seen, (std::map<std::string, int32_t>{{"admin", 0}, {"bob", -3}}));
  EXPECT_EQ(libpwd_del_user(t.ctx, "bob"), 0);
  EXPECT_EQ(libpwd_del_user(t.ctx, "bob"), -1);
  EXPECT_EQ(libpwd_has_user(t.ctx, "bob"), 0);
}

TEST(LibpwdUsers, RefusedInitialUserIsLoggedAndSkipped) {
  libpwd_conf conf{};
  conf.user = "bad:name";
  conf.passwd = "pw";
  stderr_capture cap;
  // Init still returns a context when its initial user is refused; the error only goes to stderr.
  libpwd_ctx* ctx = libpwd_init(&conf);
  const std::string log = cap.text();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(libpwd_has_user(ctx, "bad:name"), 0);
  EXPECT_NE(log.find("err: user is invalid"), std::string::npos) << log;
  libpwd_exit(ctx);
}

TEST(LibpwdUsers, TableKeepsThePasswordFormOnly) {
  table t;
  char cert[LIBPWD_CERT_SIZE];
  libpwd_user rec{};
  // The record is copied out into rec; a null err with size 0 is accepted.
  ASSERT_EQ(libpwd_user_get_cert_comm(t.ctx, "10.0.0.1", "admin", cert, sizeof cert, &rec, nullptr, 0), 0);
  EXPECT_EQ(std::string(rec.pwd), ref_python("print(ref.pwd_form('s3cret'), end='')"));
  EXPECT_EQ(strstr(rec.pwd, "s3cret"), nullptr);
}

TEST(LibpwdPlain, FormOrPasswordAccepted) {
  table t;
  const std::string form = ref_python("print(ref.pwd_form('s3cret'), end='')");
  EXPECT_EQ(t.check("10.0.0.1", "admin", form.c_str()), 0);
  EXPECT_EQ(t.check("10.0.0.1", "admin", "s3cret"), 0);
  // The form of the form is not the form.
  const std::string form2 = ref_python("print(ref.pwd_form(ref.pwd_form('s3cret')), end='')");
  // A doubly hashed form is refused, so the stored form is matched only by itself or by the
  // password that hashes to it.
  EXPECT_EQ(t.check("10.0.0.1", "admin", form2.c_str()), 1);
  EXPECT_STREQ(t.err, "Wrong user or password");
  // An empty or null password, an unknown user, the probe user and a null user all give 1. An
  // unknown user gets the same message as a wrong password.
  EXPECT_EQ(t.check("10.0.0.1", "admin", ""), 1);
  EXPECT_EQ(t.check("10.0.0.1", "admin", nullptr), 1);
  EXPECT_EQ(t.check("10.0.0.1", "nobody", "s3cret"), 1);
  EXPECT_STREQ(t.err, "Wrong user or password");
  EXPECT_EQ(t.check("10.0.0.1", LIBPWD_PROBE_USER, ""), 1);
  EXPECT_EQ(t.check("10.0.0.1", nullptr, ""), 1);
}

TEST(LibpwdChallenge, CertAndKeyMatchReference) {
  table t;
  char cert[LIBPWD_CERT_SIZE], cert2[LIBPWD_CERT_SIZE];
  char key[LIBPWD_KEY_SIZE], key2[LIBPWD_KEY_SIZE];
  char err[256];
  ASSERT_EQ(libpwd_user_key(t.ctx, "10.0.0.1", "admin", cert, sizeof cert, key, sizeof key, err, sizeof err),
            0);
  ASSERT_EQ(strlen(cert), LIBPWD_CERT_LEN);
  // The challenge is LIBPWD_CERT_LEN characters of lowercase hex.
  for (const char* p = cert; *p; ++p) ASSERT_TRUE(isdigit(*p) || (*p >= 'a' && *p <= 'f')) << cert;
  // What a client computes from the password it was given.
  EXPECT_EQ(std::string(key),
            ref_python("print(ref.login_key('admin', 's3cret', '" + std::string(cert) + "'), end='')"));
  // The key is computed from the password passed in here, and a fresh cert is drawn on each call.
  ASSERT_EQ(libpwd_user_key2(t.ctx, "10.0.0.1", "admin", "s3cret", cert2, sizeof cert2, key2, sizeof key2,
                             err, sizeof err),
            0);
  EXPECT_STRNE(cert, cert2);  // a new challenge each time
  EXPECT_EQ(std::string(key2),
            ref_python("print(ref.login_key('admin', 's3cret', '" + std::string(cert2) + "'), end='')"));

  char client[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("admin", "s3cret", cert, client, sizeof client), 0);
  EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.1", "admin", client, key, err, sizeof err), 0);
  ASSERT_EQ(libpwd_build_key("admin", "wrong", cert, client, sizeof client), 0);
  EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.1", "admin", client, key, err, sizeof err), 1);
  EXPECT_STREQ(err, "Wrong user or password");
  // One extra character is refused, so the whole length is compared and not only a prefix. Two
  // empty strings are also refused, and so is a null key.
  std::string longer = std::string(key) + "0";
  EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.1", "admin", longer.c_str(), key, err, sizeof err), 1);
  EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.1", "admin", "", "", err, sizeof err), 1);
  EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.1", "admin", nullptr, key, err, sizeof err), 1);

  EXPECT_EQ(libpwd_user_key(t.ctx, "10.0.0.1", "nobody", cert, sizeof cert, key, sizeof key, err, sizeof err),
            1);
  EXPECT_STREQ(err, "Wrong user or password");
  // A cert buffer one byte short gives -1, not 1. Argument errors are kept apart from failed
  // logins.
  EXPECT_EQ(libpwd_user_get_cert_comm(t.ctx, "10.0.0.1", "admin", cert, LIBPWD_CERT_SIZE - 1, nullptr, err,
                                      sizeof err),
            -1);
}

TEST(LibpwdChallenge, KeyOfTheLoggedFailureIsNotLogged) {
  table t;
  char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE], client[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_user_key(t.ctx, "10.0.0.9", "admin", cert, sizeof cert, key, sizeof key, nullptr, 0), 0);
  ASSERT_EQ(libpwd_build_key("admin", "guess", cert, client, sizeof client), 0);
  stderr_capture cap;
  // The failure log must name the address but neither key.
  EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.9", "admin", client, key, nullptr, 0), 1);
  const std::string log = cap.text();
  EXPECT_NE(log.find("10.0.0.9"), std::string::npos) << log;
  EXPECT_EQ(log.find(client), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

// Names and addresses come from the network: in the log and in the login
// log's tab-separated lines their control characters and tabs are escaped.
TEST(LibpwdUsers, NetworkTextsAreLoggedEscaped) {
  temp_dir tmp("zq_pwdlog");
  ASSERT_FALSE(tmp.path.empty());
  const std::string path = tmp.path + "/login.log";
  libpwd_conf conf{};
  conf.login_log = path.c_str();
  conf.login_fail_count = 3;
  conf.user = "admin";
  conf.passwd = "s3cret";
  libpwd_ctx* ctx = libpwd_init(&conf);
  ASSERT_NE(ctx, nullptr);
  // The user holds an escape sequence, a BEL, a tab and a newline; the address holds CR LF.
  const char* user = "ev\x1b]0;t\x07il\tx\nFAKE line";
  const char* addr = "10.0.0.7\r\nFAKE addr";
  char err[256];
  std::string log;
  {
    stderr_capture cap;
    EXPECT_EQ(libpwd_check_user_pwd(ctx, addr, user, "x", err, sizeof err), 1);
    EXPECT_EQ(libpwd_check_user_pwd(ctx, addr, "admin", "wrong", err, sizeof err), 1);
    log = cap.text();
  }
  libpwd_exit(ctx);
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& text : {log, file}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_EQ(text.find("\nFAKE"), std::string::npos) << text;
    EXPECT_NE(text.find("10.0.0.7\\r\\nFAKE addr"), std::string::npos) << text;
  }
  EXPECT_NE(log.find("ev\\u001B]0;t\\u0007il\\tx\\nFAKE line"), std::string::npos) << log;
  // The login log keeps its five fields per line.
  for (size_t b = 0, e; b < file.size(); b = e + 1) {
    e = file.find('\n', b);
    const std::string line = file.substr(b, e - b);
    if (line.find("login") == std::string::npos) continue;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
  }
}

TEST(LibpwdLockout, ThirdFailureLocksForAnHour) {
  // Three failures lock the address for 60 minutes.
  table t(3, 60);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.check("10.0.0.2", "admin", "bad"), 1);
  // Even the right password is refused while locked, from that address only.
  EXPECT_EQ(t.check("10.0.0.2", "admin", "s3cret"), 2);
  EXPECT_STREQ(t.err, "Login failed 3 times, Please try again in 60.00 minutes");
  // The lock belongs to the address: another address logs in with the same user.
  EXPECT_EQ(t.check("10.0.0.3", "admin", "s3cret"), 0);
  g_now += 30 * kMinute;
  EXPECT_EQ(t.check("10.0.0.2", "admin", "s3cret"), 2);
  // The remaining time shrinks with the clock and is printed with two decimals.
  EXPECT_STREQ(t.err, "Login failed 3 times, Please try again in 30.00 minutes");
  g_now += 30 * kMinute;
  // After the hour the count starts again at 0: two more failures do not lock.
  EXPECT_EQ(t.check("10.0.0.2", "admin", "bad"), 1);
  EXPECT_EQ(t.check("10.0.0.2", "admin", "bad"), 1);
  EXPECT_EQ(t.check("10.0.0.2", "admin", "s3cret"), 0);
  // A good login forgets the failures before it.
  EXPECT_EQ(t.check("10.0.0.2", "admin", "bad"), 1);
  EXPECT_EQ(t.check("10.0.0.2", "admin", "bad"), 1);
  EXPECT_EQ(t.check("10.0.0.2", "admin", "s3cret"), 0);
}

TEST(LibpwdLockout, DefaultLockIsSixtyMinutes) {
  // A limit of one failure; lock_minutes 0 becomes 60.
  table t(1, 0);
  EXPECT_EQ(t.check("10.0.0.2", "nobody", "x"), 1);  // an unknown user counts too
  EXPECT_EQ(t.check("10.0.0.2", "admin", "s3cret"), 2);
  EXPECT_STREQ(t.err, "Login failed 1 times, Please try again in 60.00 minutes");
}

TEST(LibpwdLockout, ProbeNeverLocks) {
  table t(1, 60);
  // Five probe failures with a limit of 1 leave the address usable.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.check("10.0.0.4", LIBPWD_PROBE_USER, ""), 1);
  EXPECT_EQ(t.check("10.0.0.4", "admin", "s3cret"), 0);
}

TEST(LibpwdLockout, OffWithLimitZero) {
  // The capture starts before init so that init's message is caught.
  stderr_capture cap;
  table t(0, 60);
  const std::string log = cap.text();
  EXPECT_NE(log.find("login_fail_count=0 stop ipcheck!"), std::string::npos) << log;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.check("10.0.0.5", "admin", "bad"), 1);
  EXPECT_EQ(t.check("10.0.0.5", "admin", "s3cret"), 0);
}

// Wrong login keys lock an address like wrong passwords, and a locked
// address cannot go on guessing keys.
TEST(LibpwdLockout, ChallengeLoginIsLockedToo) {
  table t(3, 60);
  char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE], client[LIBPWD_KEY_SIZE], err[256];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        libpwd_user_key(t.ctx, "10.0.0.6", "admin", cert, sizeof cert, key, sizeof key, err, sizeof err), 0);
    ASSERT_EQ(libpwd_build_key("admin", "guess", cert, client, sizeof client), 0);
    EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.6", "admin", client, key, err, sizeof err), 1);
  }
  ASSERT_EQ(libpwd_user_key(t.ctx, "10.0.0.6", "admin", cert, sizeof cert, key, sizeof key, err, sizeof err),
            0);
  ASSERT_EQ(libpwd_build_key("admin", "s3cret", cert, client, sizeof client), 0);
  // The right key is still refused with 2 while the address is locked.
  EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.6", "admin", client, key, err, sizeof err), 2);
  EXPECT_STREQ(err, "Login failed 3 times, Please try again in 60.00 minutes");
  EXPECT_EQ(t.check("10.0.0.6", "admin", "s3cret"), 2);
  g_now += 61 * kMinute;
  // Once the lock has passed, the same client and expected key from before the lock are accepted.
  EXPECT_EQ(libpwd_check_key(t.ctx, "10.0.0.6", "admin", client, key, err, sizeof err), 0);
}

TEST(LibpwdLockout, FullTableForgetsTheOldestFailureFirst) {
  // A limit of two failures and room for two addresses. The clock steps make each failure time
  // distinct, so the oldest record is well defined.
  table t(2, 60, 2);
  EXPECT_EQ(t.check("10.0.0.7", "admin", "bad"), 1);
  g_now += 1;
  EXPECT_EQ(t.check("10.0.0.8", "admin", "bad"), 1);
  g_now += 1;
  // A third address makes room by dropping 10.0.0.7's record.
  EXPECT_EQ(t.check("10.0.0.9", "admin", "s3cret"), 0);
  EXPECT_EQ(t.check("10.0.0.7", "admin", "bad"), 1);  // its first failure again
  EXPECT_EQ(t.check("10.0.0.7", "admin", "s3cret"), 0);
  EXPECT_EQ(t.check("10.0.0.8", "admin", "bad"), 1);  // its second: locked
  EXPECT_EQ(t.check("10.0.0.8", "admin", "s3cret"), 2);
}

TEST(LibpwdLockout, ConcurrentLoginsCountEveryFailure) {
  // Four threads × 10 failures = exactly the limit of 40. If a single increment were lost, the
  // count would stay below 40 and the right password would pass instead of returning 2.
  table t(40, 60);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&t] {
      for (int i = 0; i < 10; ++i) libpwd_check_user_pwd(t.ctx, "10.0.1.1", "admin", "bad", nullptr, 0);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.check("10.0.1.1", "admin", "s3cret"), 2);
  EXPECT_STREQ(t.err, "Login failed 40 times, Please try again in 60.00 minutes");
}

}  // namespace

// Server side of a login: the user table, challenges and the checks. The
// table keeps password forms only; a client's answer is compared in
// constant time, and every check of a login first asks the address check
// whether the address is locked.
#define LOG_TAG "pwd"
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "libpal/basic/pl_map.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpwd/ipchk.h"
#include "libpwd/libpwd.h"
#include "libpwd/pwd_shown.h"
#include "libpwd/pwd_wipe.h"

// hipchk is made with the table and released last in libpwd_exit. users holds heap records, and
// every read or write of it goes through lock.
struct libpwd_ctx {
  ipcheck* hipchk;
  pl_map* users;  // user name -> libpwd_user, under `lock`
  os_mutex* lock;
};

namespace {

// These characters appear only in error texts. The test itself is done by valid_text.
constexpr char kForbidden[] = ";/\\\"'?:@# ";
constexpr char kWrong[] = "Wrong user or password";
// This is the number of random bytes in a challenge: each becomes two hex digits, so 128 bytes
// make the 256-digit cert.
constexpr size_t kCertBytes = LIBPWD_CERT_LEN / 2;
// This bounds the retry loop in new_cert, so short reads or EINTR cannot keep it spinning.
constexpr int kMaxRounds = 64;  // getrandom(2) of 128 bytes returns whole at once

// err may be null or zero-sized, and then nothing is written.
void set_err(char* err, size_t err_size, const char* text) {
  if (err && err_size) str_safecopy_trunc(err, err_size, text);
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

// Blanks and control characters would also break the login log's lines.
bool valid_text(const char* s) {
  // Null, empty and whatever str_is_safe_name rejects fail first. The loop then also refuses bytes
  // below 0x20 and DEL (0x7f).
  if (!s || !s[0] || !str_is_safe_name(s)) return false;
  // The cast keeps bytes 0x80 and above, which are negative where char is signed, from counting as
  // control characters.
  for (const char* p = s; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
  return true;
}

// Equal texts, in a time that depends on their lengths only.
bool ct_equal(const char* a, const char* b) {
  const size_t la = strlen(a), lb = strlen(b);
  const size_t n = la > lb ? la : lb;
  // A length mismatch is recorded up front, and the shorter text is padded with zeros, so the loop
  // always runs max(la, lb) times. For example, "ab" against "abc" starts with diff 1 and still
  // compares three positions.
  unsigned diff = la != lb;
  for (size_t i = 0; i < n; ++i) {
    const unsigned ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
    diff |= ca ^ cb;
  }
  return diff == 0;
}

// This is the map's free callback. The record holds a password form, so it is wiped before its
// memory is freed. It is also called directly for records that were never inserted.
void free_user(void*, void* value) {
  pwd_wipe(value, sizeof(libpwd_user));
  os_free(value);
}

// 128 bytes from getrandom(2) as 256 lower-case hex digits. 0, or -1.
int new_cert(char* cert, size_t cert_size) {
  // cert needs 257 bytes: 256 hex digits and the NUL.
  if (!cert || cert_size < LIBPWD_CERT_SIZE) {
    LOG_ERR("buf_size=%zu need_size=%zu\n", cert_size, LIBPWD_CERT_SIZE);
    return -1;
  }
  uint8_t bytes[kCertBytes];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or fail with EINTR, and both cases loop again. Any
  // other error stops the loop at once.
  for (int round = 0; got < sizeof bytes && round < kMaxRounds; ++round) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) got += static_cast<size_t>(n);
  }
  // A hard error, or too few bytes after 64 rounds, leaves cert empty and returns -1.
  if (got < sizeof bytes) {
    LOG_ERRNO("getrandom failed: ");
    cert[0] = 0;
    return -1;
  }
  str_bin_encode_hex(bytes, sizeof bytes, cert, cert_size);
  return 0;
}

// The user's record copied out under the table's lock: 0, or -1.
int get_user(libpwd_ctx* ctx, const char* user, libpwd_user* out) {
  // The record is copied out so callers can use it after the lock is released. A later deletion or
  // password change does not touch that copy.
  os_mutex_guard guard(ctx->lock);
  const auto* rec = user ? static_cast<const libpwd_user*>(pl_map_get(ctx->users, user)) : nullptr;
  if (rec) *out = *rec;
  return rec ? 0 : -1;
}

int check_new_user(const char* user, const char* password, char* err, size_t err_size) {
  // The name is tested first, so when both the name and the password are bad, the error names the
  // user.
  if (!valid_text(user)) {
    if (err && err_size) str_sprintf_s(err, err_size, "user is invalid, Cannot use [%s]", kForbidden);
    return -1;
  }
  if (!valid_text(password)) {
    if (err && err_size) str_sprintf_s(err, err_size, "passwd is invalid, Cannot use [%s]", kForbidden);
    return -1;
  }
  return 0;
}

}  // namespace

libpwd_ctx* libpwd_init(const libpwd_conf* conf) {
  const libpwd_conf none{};
  if (!conf) conf = &none;
  auto* ctx = static_cast<libpwd_ctx*>(os_zalloc(sizeof(libpwd_ctx)));
  if (!ctx) return nullptr;
  // The address check takes the login log and lockout settings. A null conf gives all zeros: no
  // log, no lockout, 60-minute locks and 10000 addresses.
  const ipcheck_conf ip{conf->login_log,    conf->login_log_size, conf->login_fail_count,
                        conf->lock_minutes, conf->max_ip_count,   conf->now_ms};
  ctx->hipchk = ipcheck_init(&ip);
  // clang-format off
  OS_ASSERT(ctx->hipchk!=NULL);
  // clang-format on
  pl_map_cfg cfg{};
  cfg.flags = PL_MAP_KEY_COPY | PL_MAP_VAL_OWN;
  cfg.free_fn = free_user;
  // Records are released through free_user, so each one is wiped as it is removed.
  ctx->users = pl_map_new(&cfg);
  ctx->lock = os_mutex_new();
  // libpwd_exit can take a partly built context, because it frees only the parts that are non-null
  // and ipcheck_exit accepts null.
  if (!ctx->users || !ctx->lock) {
    libpwd_exit(ctx);
    return nullptr;
  }
  // A bad initial user is only logged; the table is still returned, with no users.
  if (conf->user) {
    char err[256];
    if (libpwd_add_user(ctx, conf->user, conf->passwd, 0, err, sizeof err) < 0) LOG_ERR("err: %s\n", err);
  }
  return ctx;
}

void libpwd_exit(libpwd_ctx* ctx) {
  if (!ctx) return;
  if (ctx->users) pl_map_free(ctx->users);
  if (ctx->lock) os_mutex_free(ctx->lock);
  ipcheck_exit(ctx->hipchk);
  os_free(ctx);
}

int libpwd_add_user(libpwd_ctx* ctx, const char* user, const char* password, int32_t value, char* err,
                    size_t err_size) {
  if (check_new_user(user, password, err, err_size) < 0) return -1;
  auto* rec = static_cast<libpwd_user*>(os_zalloc(sizeof(libpwd_user)));
  if (!rec) return -1;
  rec->value = value;
  // The form is made before the lock is taken, so the hashing stays outside the lock.
  libpwd_pwd_form(password, rec->pwd, sizeof rec->pwd);
  int ret = -1;
  {
    os_mutex_guard guard(ctx->lock);
    // The existence test and the insert happen under one lock, so two adds of the same name cannot
    // both succeed.
    if (pl_map_get(ctx->users, user)) {
      if (err && err_size) str_sprintf_s(err, err_size, "User [%s] already exists", user);
    } else {
      ret = pl_map_set(ctx->users, user, rec);
    }
  }
  // On any failure, whether a duplicate or a map error, the unused record is wiped and freed.
  if (ret < 0) free_user(nullptr, rec);
  return ret;
}

int libpwd_set_pwd(libpwd_ctx* ctx, const char* user, const char* password, char* err, size_t err_size) {
  if (!valid_text(password)) {
    if (err && err_size) str_sprintf_s(err, err_size, "passwd is invalid, Cannot use [%s]", kForbidden);
    return -1;
  }
  char form[LIBPWD_FORM_SIZE];
  // The password is hashed outside the lock, and the stack copy is wiped whether or not the user
  // exists.
  libpwd_pwd_form(password, form, sizeof form);
  bool found;
  {
    os_mutex_guard guard(ctx->lock);
    auto* rec = user ? static_cast<libpwd_user*>(pl_map_get(ctx->users, user)) : nullptr;
    if (rec) memcpy(rec->pwd, form, sizeof form);
    found = rec != nullptr;
  }
  pwd_wipe(form, sizeof form);
  if (!found) {
    if (err && err_size) str_sprintf_s(err, err_size, "User [%s] not exists", text_or_empty(user));
    return -1;
  }
  return 0;
}

int libpwd_set_value(libpwd_ctx* ctx, const char* user, int32_t value) {
  if (!user) return -1;
  os_mutex_guard guard(ctx->lock);
  auto* rec = static_cast<libpwd_user*>(pl_map_get(ctx->users, user));
  if (rec) rec->value = value;
  return rec ? 0 : -1;
}

int32_t libpwd_get_value(libpwd_ctx* ctx, const char* user) {
  libpwd_user rec;
  // A missing user reads as 0, the same as a user whose value is 0. libpwd_has_user tells the two
  // apart.
  const int32_t value = get_user(ctx, user, &rec) == 0 ? rec.value : 0;
  pwd_wipe(&rec, sizeof rec);
  return value;
}

int libpwd_del_user(libpwd_ctx* ctx, const char* user) {
  if (!user) return -1;
  os_mutex_guard guard(ctx->lock);
  // pl_map_del's own result is passed straight through.
  return pl_map_del(ctx->users, user);
}

int libpwd_has_user(libpwd_ctx* ctx, const char* user) {
  if (!user) return 0;
  os_mutex_guard guard(ctx->lock);
  return pl_map_get(ctx->users, user) ? 1 : 0;
}

namespace {
struct each_arg {
  libpwd_each_fn fn;
  void* arg;
};
// This adapts the map's callback to libpwd_each_fn. It passes only the name and the value, so the
// password form never reaches fn.
void each_user(void* arg, const void* key, void* value) {
  const auto* a = static_cast<const each_arg*>(arg);
  a->fn(a->arg, static_cast<const char*>(key), static_cast<const libpwd_user*>(value)->value);
}
}  // namespace

int libpwd_foreach(libpwd_ctx* ctx, libpwd_each_fn fn, void* arg) {
  if (!fn) return -1;
  each_arg a{fn, arg};
  // The lock is held for the whole walk, so fn sees a table that does not change.
  os_mutex_guard guard(ctx->lock);
  return pl_map_foreach(ctx->users, each_user, &a);
}

int libpwd_user_get_cert_comm(libpwd_ctx* ctx, const char* addr, const char* user, char* cert,
                              size_t cert_size, libpwd_user* rec, char* err, size_t err_size) {
  libpwd_user found;
  if (get_user(ctx, user, &found) < 0) {
    LOG_WARN("ip=[%s] wrong user [%s]\n", pwd_shown(addr).c_str(), pwd_shown(user).c_str());
    set_err(err, err_size, kWrong);
    // An unknown user counts as a failed login for the address, so guessing names adds to its
    // lockout.
    ipcheck_fail(ctx->hipchk, addr, user);
    return 1;
  }
  // The record is handed out only with a good challenge, and the local copy is wiped either way.
  int ret = new_cert(cert, cert_size);
  if (ret < 0)
    set_err(err, err_size, "no challenge: random source failed");
  else if (rec)
    *rec = found;
  pwd_wipe(&found, sizeof found);
  return ret;
}

int libpwd_user_key(libpwd_ctx* ctx, const char* addr, const char* user, char* cert, size_t cert_size,
                    char* key, size_t key_size, char* err, size_t err_size) {
  libpwd_user rec;
  int ret = libpwd_user_get_cert_comm(ctx, addr, user, cert, cert_size, &rec, err, err_size);
  // The key comes from the stored form, so the server needs no password. rec is wiped even when
  // the user was unknown.
  if (ret == 0 && libpwd_build_key_form(user, rec.pwd, cert, key, key_size) < 0) {
    set_err(err, err_size, "no login key");
    ret = -1;
  }
  pwd_wipe(&rec, sizeof rec);
  return ret;
}

int libpwd_user_key2(libpwd_ctx* ctx, const char* addr, const char* user, const char* password, char* cert,
                     size_t cert_size, char* key, size_t key_size, char* err, size_t err_size) {
  int ret = libpwd_user_get_cert_comm(ctx, addr, user, cert, cert_size, nullptr, err, err_size);
  // Here the key is built from the caller's password instead of the stored form, so a wrong
  // password gives a key the client cannot match.
  if (ret == 0 && libpwd_build_key(user, password, cert, key, key_size) < 0) {
    set_err(err, err_size, "no login key");
    ret = -1;
  }
  return ret;
}

int libpwd_check_user_pwd(libpwd_ctx* ctx, const char* addr, const char* user, const char* password,
                          char* err, size_t err_size) {
  addr = text_or_empty(addr);
  char lock_err[256] = "";
  // The lock check comes first, so a locked address gets no comparison and no further counted
  // failure.
  if (ipcheck_check(ctx->hipchk, addr, lock_err, sizeof lock_err) != 0) {
    LOG_WARN("ip=[%s] user=[%s] err: %s\n", pwd_shown(addr).c_str(), pwd_shown(user).c_str(), lock_err);
    set_err(err, err_size, lock_err);
    return 2;
  }
  libpwd_user rec;
  if (get_user(ctx, user, &rec) < 0) {
    set_err(err, err_size, kWrong);
    // The probe name gets the same error but neither a log line nor a counted failure, so probing
    // never locks an address.
    if (user && strcmp(user, LIBPWD_PROBE_USER) == 0) return 1;
    LOG_WARN("ip=[%s] user=[%s] err: user does not exist\n", pwd_shown(addr).c_str(), pwd_shown(user).c_str());
    ipcheck_fail(ctx->hipchk, addr, user);
    return 1;
  }
  // The stored form matches either what the client sent or the form of it.
  // Both comparisons always run, so the time does not tell which matched.
  const char* sent = text_or_empty(password);
  char form[LIBPWD_FORM_SIZE] = "";
  // A null or empty password gives the empty form. The rec.pwd[0] test below keeps that from
  // matching an empty stored form.
  libpwd_pwd_form(sent, form, sizeof form);
  // A client that sends "{SHA}..." matches through as_form. A client that sends the raw password
  // matches through as_pwd, because its form is computed above.
  const bool as_form = ct_equal(rec.pwd, sent);
  const bool as_pwd = ct_equal(rec.pwd, form);
  // An empty stored form never accepts, whatever was sent.
  const bool ok = rec.pwd[0] && (as_form || as_pwd);
  pwd_wipe(form, sizeof form);
  pwd_wipe(&rec, sizeof rec);
  if (!ok) {
    LOG_WARN("ip=[%s] user=[%s] err: wrong pwd\n", pwd_shown(addr).c_str(), pwd_shown(user).c_str());
    set_err(err, err_size, kWrong);
    ipcheck_fail(ctx->hipchk, addr, user);
    return 1;
  }
  // A success clears the address's whole failure record.
  ipcheck_ok(ctx->hipchk, addr, user);
  LOG_DBG("ip=[%s] user=[%s] login_ok\n", pwd_shown(addr).c_str(), pwd_shown(user).c_str());
  return 0;
}

int libpwd_check_key(libpwd_ctx* ctx, const char* addr, const char* user, const char* key,
                     const char* expected, char* err, size_t err_size) {
  addr = text_or_empty(addr);
  char lock_err[256] = "";
  if (ipcheck_check(ctx->hipchk, addr, lock_err, sizeof lock_err) != 0) {
    LOG_WARN("ip=[%s] user=[%s] err: %s\n", pwd_shown(addr).c_str(), pwd_shown(user).c_str(), lock_err);
    set_err(err, err_size, lock_err);
    return 2;
  }
  // An empty expected key is a server that failed to make one: never equal.
  const bool ok = key && expected && expected[0] && ct_equal(key, expected);
  // A missing key, a wrong key and an empty expected key each count as one failure against the
  // address.
  if (!ok) {
    LOG_WARN("ip=[%s] user=[%s] err: wrong login key\n", pwd_shown(addr).c_str(), pwd_shown(user).c_str());
    set_err(err, err_size, kWrong);
    ipcheck_fail(ctx->hipchk, addr, user);
    return 1;
  }
  ipcheck_ok(ctx->hipchk, addr, user);
  LOG_DBG("ip=[%s] user=[%s] login_ok\n", pwd_shown(addr).c_str(), pwd_shown(user).c_str());
  return 0;
}

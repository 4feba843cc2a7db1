// Both ends of a zqsd login.
//
// Client side: the password form that the plain login sends, "{SHA}" and the
// Base64 text of the password's SHA-1 digest (empty for an empty password),
// and the login key that answers a server's challenge ("cert"): the SHA-1,
// in 40 lower-case hex digits, of prefix + user + password form + cert.
// The password form is what a server stores, so it is a password
// equivalent: treat it, and the keys, as secrets (never logged, wiped after
// use). The 5-byte prefix is "ZQSDK" unless the environment variable
// ZQ_LKEY_PREFIX holds another one of exactly 5 bytes; any other value
// refuses every key.
//
// Server side: a user table that keeps the password form only (never the
// password), fresh challenges from getrandom(2), constant-time checks, and a
// per-address lockout after repeated failed logins, with an optional login
// log file. The table locks itself; every call may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t LIBPWD_FORM_SIZE = 34;   // "{SHA}", 28 Base64 characters, NUL
constexpr size_t LIBPWD_KEY_SIZE = 41;    // 40 hex digits and NUL
constexpr size_t LIBPWD_CERT_LEN = 256;   // hex digits of a challenge (128 bytes)
constexpr size_t LIBPWD_CERT_SIZE = 257;  // with its NUL
constexpr size_t LIBPWD_PREFIX_LEN = 5;
#define LIBPWD_PREFIX_DEFAULT "ZQSDK"
#define LIBPWD_PREFIX_ENV "ZQ_LKEY_PREFIX"
// The user name of the client's probe login; it never names a real user
// (':' is refused in names).
#define LIBPWD_PROBE_USER ":"

// ---- Client side ----

// The password form of `password` (null or empty: the empty form). Returns
// its length, or -1 with out emptied when out cannot hold it.
int libpwd_pwd_form(const char* password, char* out, size_t size);
// The same in a new string for os_free (wipe it first), or null.
char* libpwd_pwd_form_dup(const char* password);

// The login key of user and password for the challenge `cert` into out,
// which must hold LIBPWD_KEY_SIZE bytes (a smaller one stops the process:
// a caller's bug). 0, or -1 (logged without any input) when the prefix from
// the environment is refused. Nothing is logged of the inputs or the key.
int libpwd_build_key(const char* user, const char* password, const char* cert, char* out, size_t size);
// The same from a password form already made (what a server stores and what
// a session may keep instead of the password).
int libpwd_build_key_form(const char* user, const char* form, const char* cert, char* out, size_t size);

// Transport scrambling of a user or password text under a login key text:
// RC4 over the text's bytes, then standard Base64. This hides the text from
// a casual look only; it is NO protection (two texts scrambled under one key
// share the keystream), so it belongs on TLS connections only.
// Both return the output's length, or -1 with out emptied (too small, a bad
// Base64 text, or a result that would fill the whole of out).
int libpwd_scramble(const char* text, const char* key, char* out, size_t size);
int libpwd_unscramble(const char* text, const char* key, char* out, size_t size);

// ---- Server side ----

struct libpwd_conf {
  const char* login_log;     // login log file; null or empty: none
  int32_t login_log_size;    // its size cap in bytes; 0: the log file's default
  int32_t login_fail_count;  // failed logins that lock an address; 0: no lockout
  int32_t lock_minutes;      // how long a lock lasts; 0: 60
  int32_t max_ip_count;      // addresses remembered at most; 0: 10000
  const char* user;          // the initial user (null: none), added with value 0
  const char* passwd;
  uint64_t (*now_ms)();  // the lockout's clock; null: the monotonic clock
};

struct libpwd_ctx;

// What the table holds of a user.
struct libpwd_user {
  char pwd[LIBPWD_FORM_SIZE];  // the password form
  int32_t value;
};

// Null only when memory runs out.
libpwd_ctx* libpwd_init(const libpwd_conf* conf);
void libpwd_exit(libpwd_ctx* ctx);

// The error text `err` (size err_size, may be null) says why a call failed.
// Names and passwords may not be empty nor hold ; / \ " ' ? : @ # a blank
// or a control character. 0, or -1.
int libpwd_add_user(libpwd_ctx* ctx, const char* user, const char* password, int32_t value, char* err,
                    size_t err_size);
int libpwd_set_pwd(libpwd_ctx* ctx, const char* user, const char* password, char* err, size_t err_size);
int libpwd_set_value(libpwd_ctx* ctx, const char* user, int32_t value);  // 0, or -1 for no such user
int32_t libpwd_get_value(libpwd_ctx* ctx, const char* user);             // 0 for no such user
int libpwd_del_user(libpwd_ctx* ctx, const char* user);                  // 0, or -1
int libpwd_has_user(libpwd_ctx* ctx, const char* user);                  // 1 or 0
// Calls fn for every user (under the table's lock: fn must not call back).
using libpwd_each_fn = void (*)(void* arg, const char* user, int32_t value);
int libpwd_foreach(libpwd_ctx* ctx, libpwd_each_fn fn, void* arg);

// A new challenge for a known user into cert (LIBPWD_CERT_SIZE bytes at
// least) and, when rec is not null, the user's record: 0. An unknown user
// counts a failed login of the address: 1. -1 when the challenge cannot be
// made.
int libpwd_user_get_cert_comm(libpwd_ctx* ctx, const char* addr, const char* user, char* cert,
                              size_t cert_size, libpwd_user* rec, char* err, size_t err_size);
// A challenge and the key the user must answer with (from the stored form):
// 0, or as above.
int libpwd_user_key(libpwd_ctx* ctx, const char* addr, const char* user, char* cert, size_t cert_size,
                    char* key, size_t key_size, char* err, size_t err_size);
// The same with the key made from `password` in place of the stored form.
int libpwd_user_key2(libpwd_ctx* ctx, const char* addr, const char* user, const char* password, char* cert,
                     size_t cert_size, char* key, size_t key_size, char* err, size_t err_size);

// The plain login: `password` may be the password form (what the client
// sends) or the password itself. 0 accepted; 1 wrong user or password; 2 the
// address is locked. The probe user never counts a failure.
int libpwd_check_user_pwd(libpwd_ctx* ctx, const char* addr, const char* user, const char* password,
                          char* err, size_t err_size);
// The challenge login's answer `key` against `expected` (libpwd_user_key):
// 0 equal; 1 not; 2 the address is locked.
int libpwd_check_key(libpwd_ctx* ctx, const char* addr, const char* user, const char* key,
                     const char* expected, char* err, size_t err_size);

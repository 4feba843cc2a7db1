// Sessions with a zqsd server: connect, login, packer, info, round trip,
// handle resolution, errors and the exit.
#define LOG_TAG "sdcli"
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_url.h"
#include "liblog/log2.h"
#include "libpwd/libpwd.h"
#include "libssl/libssl.h"
#include "libzqsd/sd_priv.h"

namespace {

bool g_init = false;

constexpr int kSockBuf = 0x200000;

// A time-out key in seconds within 1..600; absent or empty: def.
int query_seconds(const char* url, const char* key, const char* check_name, int def) {
  char v[64];
  // A key that is present with an empty value, or absent, falls back to def without a warning.
  if (url_get_query(url, key, "", v, sizeof v) == 0 && !v[0]) return def;
  char* end = nullptr;
  errno = 0;
  const long n = v[0] ? strtol(v, &end, 10) : 0;
  // The empty-string check comes first, so an empty value never reaches the *end test with end
  // still null.
  if (!v[0] || errno || *end || n < 1 || n > 600) {
    LOG_WARN("%s=%s out of range [1,600], use default %d\n", check_name, v, def);
    return def;
  }
  return static_cast<int>(n);
}

// Takes the pointer by reference and nulls it, so a second call on the same field does nothing.
// The bytes are zeroed before the memory goes back to the heap.
void wipe_free(char*& s) {
  if (s) {
    explicit_bzero(s, strlen(s));
    os_free(s);
  }
  s = nullptr;
}

void file_free(zqsd_cli_file* f) {
  os_free(f->path);
  os_free(f);
}

void dir_free(zqsd_cli_dir* d) {
  os_free(d->buf);
  os_free(d);
}

// Tears down everything a session can own. It is used both by failed connects and by exit_imp, so
// it must cope with a session that is only partly built. The login key is zeroed together with the
// credentials.
void session_free(zqsd_cli* cli) {
  if (zqsd_cli_connected(cli)) net_close(&cli->nc);
  zcomp_close(&cli->pack);
  blob_buf_free(&cli->req);
  os_free(cli->reply);
  wipe_free(cli->user);
  wipe_free(cli->passwd);
  os_free(cli->host);
  explicit_bzero(cli->lkey, sizeof cli->lkey);
  mem_vector_exit(&cli->files);
  mem_vector_exit(&cli->dirs);
  os_free(cli);
}

int ping_proc(void* arg) { return zqsd_cli_ping(static_cast<zqsd_cli*>(arg)); }

// With notify set and the link up, each open file and directory is closed on the server, and each
// close result lands in last_error. The handles are freed in every case, so the caller's file and
// dir handles are dead after this call. The return value is the EXIT send result, or 0 when
// nothing was sent.
int exit_imp(zqsd_cli* cli, bool notify) {
  LOG_VERB("==>\n");
  for (int32_t i = 0; i < cli->files.arr.count; ++i) {
    auto* f = static_cast<zqsd_cli_file*>(mem_vector_get(&cli->files, static_cast<uint32_t>(i)));
    if (notify && zqsd_cli_connected(cli)) zqsd_cli_set_last_error(cli, sd_close_cmd(cli, ZQSD_CMD_CLOSE, f->fd));
    file_free(f);
  }
  for (int32_t i = 0; i < cli->dirs.arr.count; ++i) {
    auto* d = static_cast<zqsd_cli_dir*>(mem_vector_get(&cli->dirs, static_cast<uint32_t>(i)));
    if (notify && zqsd_cli_connected(cli)) zqsd_cli_set_last_error(cli, sd_close_cmd(cli, ZQSD_CMD_CLOSEDIR, d->fd));
    dir_free(d);
  }
  int ret = 0;
  // EXIT is only sent when a request could be started, and no reply is read. The session is freed
  // whatever the outcome.
  if (notify && zqsd_cli_connected(cli) && sd_req_start(cli) == ZQSD_OK) ret = sd_send_only(cli, ZQSD_CMD_EXIT);
  session_free(cli);
  LOG_VERB("<==\n");
  return ret;
}

// The info text's facts: version, log path, feature flags.
void take_info(zqsd_cli* cli, const char* info) {
  // ver and log_path are cleared before the lookups, so no text from an earlier info can survive
  // in them.
  char plat[64] = "";
  cli->ver[0] = '\0';
  cli->log_path[0] = '\0';
  sd_info_get(info, "ver", cli->ver, sizeof cli->ver);
  sd_info_get(info, "plat", plat, sizeof plat);
  sd_info_get(info, "log_file", cli->log_path, sizeof cli->log_path);
  // The version flags are computed only after ver has been filled in above.
  cli->ge_1_5_3 = sd_ver_ge(cli, "1.5.3");
  cli->ge_1_6_4 = sd_ver_ge(cli, "1.6.4");
  cli->ge_1_8_2 = sd_ver_ge(cli, "1.8.2");
  cli->ge_1_8_5 = sd_ver_ge(cli, "1.8.5");
  // Only the exact platform text "windows" sets the flag.
  cli->windows = strcmp(plat, "windows") == 0;
}

// A fresh session with nothing open yet.
zqsd_cli* session_new(net_abort* abort, int read_s, errp_rec* errp) {
  // calloc zeroes every field, so session_free can run on this session straight away. All its
  // pointers are null and the connection is not yet open.
  auto* cli = static_cast<zqsd_cli*>(os_calloc(1, sizeof(zqsd_cli)));
  if (!cli) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  cli->kind = ZQSD_KIND_SESSION;
  cli->errp = errp;
  // The timeout is stored in milliseconds, so the default of 15 s becomes 15000.
  cli->nc.timeout = read_s * 1000;
  cli->nc.abort = abort;
  mem_vector_init(&cli->files);
  mem_vector_init(&cli->dirs);
  return cli;
}

// Takes the URL by value: the caller's copy keeps the credentials for the
// login.
int session_open(zqsd_cli* cli, str_url u, uint16_t port, int conn_s, net_abort* abort, errp_rec* errp) {
  // The kept URL reopens the connection; the credentials stay out of it.
  char empty[1] = "";
  // u is a copy, so blanking the credentials here leaves the caller's URL intact for
  // session_settings.
  u.user = empty;
  u.passwd = empty;
  // The resolved port (default or explicit) is written into conn_url, so a reconnect reaches the
  // same port.
  u.port = port;
  url_fmt(&u, cli->conn_url);
  // 9 KiB: on the heap, as a session may be opened at the bottom of nested
  // device opens.
  std::unique_ptr<net_conn_param> param(new (std::nothrow) net_conn_param{});
  if (!param) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  param->connect_timeout = conn_s * 1000;
  param->buff_size = kSockBuf;
  param->abort = abort;
  // On failure the session is left for the caller to free.
  if (net_open3(&cli->nc, cli->conn_url, param.get(), errp) != 0) {
    LOG_VERB("connect ip=%s port=%d failed\n", u.host, port);
    return -1;
  }
  return 0;
}

int session_settings(zqsd_cli* cli, const char* url, const str_url& u, uint16_t port, int read_s, int write_s,
                     errp_rec* errp) {
  char pack[16] = {};
  // Read whole: a long name is refused, not logged as an overflow.
  std::vector<char> typed_buf(URL_BUF_SIZE);
  // The default is "lz4" when the key is missing.
  const char* const typed = url_get_query_str(url, "pack", "lz4", typed_buf.data(), typed_buf.size());
  // A name of 16 characters or more is refused, since pack must keep a terminating zero.
  if (strlen(typed) >= sizeof pack) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "pack name longer than 15 characters");
    return -1;
  }
  // No terminator is copied here; the zero-initialised pack supplies it.
  memcpy(pack, typed, strlen(typed));
  if (!pack[0]) strcpy(pack, "lz4");
  // All 16 bytes are copied, including the zero padding.
  std::memcpy(cli->pack.name, pack, sizeof pack);
  cli->host = os_strdup(u.host);
  cli->port = port;
  cli->read_timeout = read_s * 1000;
  cli->write_timeout = write_s * 1000;
  cli->user = os_strdup(u.user);
  // Only the password form is kept: both logins need nothing else.
  cli->passwd = libpwd_pwd_form_dup(u.passwd);
  // Only the exact value 1 allows a plain login. Any other value, or no value, gives 0.
  cli->allow_plain = url_get_query_int(url, "allow_plain_login", 0) == 1;
  // The three allocations are checked together. Any that did succeed are released later by
  // session_free in the caller.
  if (!cli->host || !cli->user || !cli->passwd) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  return 0;
}

// Login, packer, server info and the block size the round trip allows.
int session_start(zqsd_cli* cli, int login) {
  // With login set to 0 the login step is skipped, but the packer and info steps still run.
  if (login && sd_login(cli) != 0) {
    LOG_VERB("cli_init ret=%d\n", -1);
    return -1;
  }
  // The packer name chosen in session_settings is sent before the first info request, so
  // session_settings must run first.
  if (sd_done(cli, sd_file_ioctl(cli, 0, ZQSD_FCTL_PACKER, cli->pack.name, -1)) != 0) return -1;
  std::vector<char> info(4096);
  if (zqsd_cli_info(cli, info.data(), info.size()) != 0) return -1;
  take_info(cli, info.data());
  double rtt = 0;
  // ping_proc is the callback the block-size measurement repeats. A negative result fails the
  // whole start.
  const int bs = net_measure_rtt_bs(ping_proc, cli, &rtt);
  if (bs < 0) return -1;
  cli->bs = bs;
  LOG_DBG("net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt);
  return 0;
}

}  // namespace

int zqsd_cli_init() {
  // zqps sessions need it; it is a pointer store, not TLS set-up.
  ssl_net_register();
  if (g_init) return 0;
  g_init = true;
  // zcomp_init runs only on the first call after start-up, or after zqsd_cli_lib_exit has cleared
  // the flag.
  zcomp_init();
  return 0;
}

void zqsd_cli_lib_exit() {
  if (!g_init) return;
  g_init = false;
  libnet_exit();
}

zqsd_cli* zqsd_cli_connect3_imp(const char* url, net_abort* abort, int login, char* strbuf, errp_rec* errp) {
  // errp must be given: every failure path reports through it.
  OS_ASSERT(errp != nullptr);
  zqsd_cli_init();
  str_url u{};
  // The parts of u point into strbuf, which must stay valid until this function returns.
  if (!url || url_parser(&u, strbuf, URL_PARTS_SIZE, url) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
    return nullptr;
  }
  const uint16_t port = u.port ? u.port : (strcmp(u.protocol, "zqps") == 0 ? 6686 : 6688);
  const int conn_s = query_seconds(url, "connect_timeout", "conn_timeout", 6);
  const int read_s = query_seconds(url, "read_timeout", "read_timeout", 15);
  const int write_s = query_seconds(url, "write_timeout", "write_timeout", 8);
  zqsd_cli* cli = session_new(abort, read_s, errp);
  if (!cli) return nullptr;
  // The steps run in order and stop at the first failure, which frees the half-built session.
  if (session_open(cli, u, port, conn_s, abort, errp) != 0 ||
      session_settings(cli, url, u, port, read_s, write_s, errp) != 0 || session_start(cli, login) != 0) {
    session_free(cli);
    return nullptr;
  }
  LOG_VERB("ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", cli->host, cli->port,
           cli->read_timeout, cli->write_timeout, cli->bs, cli->pack.name);
  return cli;
}

zqsd_cli* zqsd_cli_connect3(const char* url, net_abort* abort, int login, errp_rec* errp) {
  // The URL_PARTS_SIZE buffer holds the parsed URL parts for the whole connect.
  auto* buf = static_cast<char*>(os_malloc(URL_PARTS_SIZE));
  if (!buf) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  zqsd_cli* cli = zqsd_cli_connect3_imp(url, abort, login, buf, errp);
  // The parsed URL held the password in clear.
  explicit_bzero(buf, URL_PARTS_SIZE);
  os_free(buf);
  return cli;
}

// These wrappers differ only in the abort hook and in whether login runs.
zqsd_cli* zqsd_cli_connect2(const char* url, errp_rec* errp) { return zqsd_cli_connect3(url, nullptr, 1, errp); }
zqsd_cli* zqsd_cli_connect(const char* url, net_abort* abort, errp_rec* errp) {
  return zqsd_cli_connect3(url, abort, 1, errp);
}
zqsd_cli* zqsd_cli_connect_nologin(const char* url, errp_rec* errp) {
  return zqsd_cli_connect3(url, nullptr, 0, errp);
}

// Closes the open handles on the server and says goodbye before freeing.
int zqsd_cli_exit(zqsd_cli* cli) { return cli ? exit_imp(cli, true) : 0; }
// Frees locally without sending anything and always returns 0.
int zqsd_cli_free(zqsd_cli* cli) {
  if (cli) exit_imp(cli, false);
  return 0;
}

int zqsd_cli_reconnect(zqsd_cli* cli) {
  if (!cli) return -1;
  net_close(&cli->nc);
  net_reset(&cli->nc);
  // The server protocol is cleared so that the fresh login starts without the old value.
  cli->srv_proto = 0;
  std::unique_ptr<net_conn_param> param(new (std::nothrow) net_conn_param{});
  if (!param) {
    ERRP_SET(cli->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  // The timeout is read back from the kept URL. A value outside 1..600 s, for example 0, gives
  // 6000 ms.
  param->connect_timeout = url_get_query_int(cli->conn_url, "connect_timeout", 6) * 1000;
  if (param->connect_timeout <= 0 || param->connect_timeout > 600000) param->connect_timeout = 6000;
  param->buff_size = kSockBuf;
  param->abort = cli->nc.abort;
  if (net_open3(&cli->nc, cli->conn_url, param.get(), cli->errp) != 0) return -1;
  // A reconnect always logs in again, even for sessions opened with login set to 0.
  return sd_login(cli);
}

// ---- Handles and errors ----

int cli_get_ctx(void* handle, zqsd_cli** cli, uint64_t* id) {
  // Every handle kind begins with an int32_t kind tag, which is how this switch tells sessions,
  // files and directories apart.
  if (!handle) return -1;
  switch (*static_cast<int32_t*>(handle)) {
    case ZQSD_KIND_SESSION:
      *cli = static_cast<zqsd_cli*>(handle);
      *id = 0;
      return 0;
    case ZQSD_KIND_FILE:
      *cli = static_cast<zqsd_cli_file*>(handle)->cli;
      *id = static_cast<zqsd_cli_file*>(handle)->fd;
      return 0;
    case ZQSD_KIND_DIR:
      *cli = static_cast<zqsd_cli_dir*>(handle)->cli;
      *id = static_cast<zqsd_cli_dir*>(handle)->fd;
      return 0;
    default:
      LOG_ERR("invalid handle\n");
      return -1;
  }
}

const char* zqsd_cli_errstr(void* handle) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  // A handle without an error record gets the same text as an unknown handle.
  if (cli_get_ctx(handle, &cli, &id) != 0 || !cli->errp) return "invalid handle";
  return errp_str(cli->errp);
}

int zqsd_cli_errno(void* handle) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  if (cli_get_ctx(handle, &cli, &id) != 0 || !cli->errp) return -1;
  return cli->errp->verrno;
}

int zqsd_cli_set_last_errno(void* handle, int verrno) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  if (cli_get_ctx(handle, &cli, &id) != 0 || !cli->errp) return -1;
  // Only the error number is set; the message is left null.
  ERRP_SET(cli->errp, verrno, nullptr);
  return 0;
}

int zqsd_cli_get_errp(void* handle, errp_rec* errp) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  // Copies into the caller's record, so it stays valid after the session is gone.
  if (!errp || cli_get_ctx(handle, &cli, &id) != 0 || !cli->errp) return -1;
  errp_copy(errp, cli->errp);
  return 0;
}

// ---- Small session calls ----

int zqsd_cli_os_type(zqsd_cli* cli, int32_t* out) {
  if (!cli || !out) return -1;
  *out = cli->os_type;
  return 0;
}

const char* zqsd_cli_log_path(zqsd_cli* cli) {
  // Servers below 1.8.2 give nullptr, whatever info returned.
  if (!cli || sd_ver_gate(cli, "1.8.2", __func__) != 0) return nullptr;
  return cli->log_path;
}

// The value is derived from the server's "plat" field during connect.
int zqsd_cli_srv_is_windows(zqsd_cli* cli) { return cli ? cli->windows : 0; }

int zqsd_cli_clear_abort(zqsd_cli* cli) {
  if (!cli) return -1;
  // Network calls made after this point no longer watch the abort hook given at connect.
  cli->nc.abort = nullptr;
  return 0;
}

int zqsd_cli_stop(zqsd_cli* cli) {
  if (!cli) return -1;
  // Only raises a flag on the connection; nothing is sent.
  cli->nc.stop = 1;
  return 0;
}

int zqsd_cli_ping(zqsd_cli* cli) {
  const int st = sd_file_ioctl(cli, 0, ZQSD_FCTL_PING, nullptr, 0);
  // Servers without a ping answer that they do not know it: the round trip
  // happened all the same.
  if (st == ZQSD_SRV_ERROR && strstr(cli->last_error, "unsupported")) return sd_done(cli, ZQSD_OK);
  return sd_done(cli, st);
}

// This accepts any handle kind. An unknown handle reads as no chain support.
int zqsd_cli_has_chain(void* handle) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  if (cli_get_ctx(handle, &cli, &id) != 0) return 0;
  return cli->ge_1_8_2;
}

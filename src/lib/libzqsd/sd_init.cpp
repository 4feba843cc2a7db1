// Logins: the probe, the plain login (command 1) and the challenge login
// (commands 90 and 91).
#define LOG_TAG "sdcli"
#include <strings.h>

#include <cstring>
#include <iterator>

#include "liblog/log2.h"
#include "libpwd/libpwd.h"
#include "libzqsd/sd_priv.h"

namespace {

const blobmsg_policy kPlainPolicy[] = {SD_POLICY_HEAD, {"os_type", BLOBMSG_TYPE_INT32}};
const blobmsg_policy kCertPolicy[] = {SD_POLICY_HEAD, {"ver", BLOBMSG_TYPE_INT32}, {"cert", BLOBMSG_TYPE_STRING}};
const blobmsg_policy kKeyPolicy[] = {SD_POLICY_HEAD};

int plain_login(zqsd_cli* cli, const char* user, const char* form) {
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_str(cli, "user", user) || !sd_add_str(cli, "passwd", form))
    return ZQSD_MEM_ERROR;
  blob_attr* tb[std::size(kPlainPolicy)];
  const int st = sd_call(cli, ZQSD_CMD_LOGIN, kPlainPolicy, std::size(kPlainPolicy), tb);
  // The word comes before the errno is looked at: a refused login may
  // still tell the server's system.
  if ((st == ZQSD_OK || st == ZQSD_SRV_ERROR) && tb[2] && blobmsg_data_len(tb[2]) == 4)
    cli->os_type = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  if (st != ZQSD_OK) LOG_VERB("client_recv_response ret=%d error: %s\n", st, zqsd_status_name(st));
  return st;
}

// The challenge login: a status, or -1 when the error record already says
// why (a login key that cannot be made).
int challenge_login(zqsd_cli* cli) {
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_str(cli, "user", cli->user) || !sd_add_i32(cli, "ver", 1))
    return ZQSD_MEM_ERROR;
  blob_attr* tb[std::size(kCertPolicy)];
  int st = sd_call(cli, ZQSD_CMD_CHALLENGE, kCertPolicy, std::size(kCertPolicy), tb);
  if (st != ZQSD_OK) {
    LOG_VERB("client_recv_response ret=%d error: %s\n", st, zqsd_status_name(st));
    return st;
  }
  char cert[LIBPWD_CERT_SIZE];
  sd_copy_str(cert, sizeof cert, tb[3]);
  const int kr = libpwd_build_key_form(cli->user, cli->passwd, cert, cli->lkey, sizeof cli->lkey);
  if (kr != 0) {
    ERRP_SET(cli->errp, VERR_INVALID_PARAMETER, "%s refused: it must hold exactly %zu bytes", LIBPWD_PREFIX_ENV,
             LIBPWD_PREFIX_LEN);
    return -1;
  }
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_str(cli, "lkey", cli->lkey)) return ZQSD_MEM_ERROR;
  // The request held the key; the builder is reused, so wipe its copy.
  st = sd_send_only(cli, ZQSD_CMD_LOGIN_KEY);
  explicit_bzero(cli->req.buf, static_cast<size_t>(cli->req.buflen));
  if (st != ZQSD_OK) return st;
  uint32_t len = 0;
  st = client_recv_response(cli, &len);
  if (st != ZQSD_OK) {
    LOG_VERB("client_recv_response ret=%d error: %s\n", st, zqsd_status_name(st));
    return st;
  }
  blob_attr* kb[std::size(kKeyPolicy)];
  st = zqsd_reply_parse(cli, len, kKeyPolicy, std::size(kKeyPolicy), kb);
  if (st == ZQSD_DATA_ERROR) LOG_VERB("cli_blobmsg_parse ret=%d\n", -1);
  return st;
}

}  // namespace

int sd_login(zqsd_cli* cli) {
  // The probe costs the server no failed login and tells, through the
  // reply's protocol byte, which login it wants.
  int st = plain_login(cli, LIBPWD_PROBE_USER, "");
  if (!(st == ZQSD_SRV_ERROR && cli->last_errno == 1)) return sd_done(cli, st);
  if (cli->srv_proto == 1) {
    // The password form is a password equivalent: it must not cross a
    // connection that is neither encrypted nor authenticated.
    if (!cli->nc.ssl && !cli->allow_plain) {
      ERRP_SET(cli->errp, VERR_ACCESS_DENIED,
               "the server asks for the plain login, refused without zqps (allow_plain_login=1 allows it)");
      return -1;
    }
    const bool no_pwd = !cli->passwd || !cli->passwd[0];
    st = plain_login(cli, cli->user, no_pwd ? "" : cli->passwd);
    explicit_bzero(cli->req.buf, static_cast<size_t>(cli->req.buflen));
  } else {
    st = challenge_login(cli);
    if (st < 0) return -1;
  }
  return sd_done(cli, st);
}

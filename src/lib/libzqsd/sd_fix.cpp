// Resynchronisation of a session after a broken exchange. The server keeps
// the session's command context across connections; after a reconnect the
// session asks that context how far it got. When it executed the lost
// request, it sends that request's reply again; when it never received it,
// the session attaches to the context and sends the request again. Either
// way the caller gets the one reply of its one request.
#define LOG_TAG "sdcli"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

// Server control codes of the context calls.
constexpr int kCtxRegister = 101;  // argument "0": this connection's context
constexpr int kCtxId = 102;
constexpr int kLastCmdIdx = 103;
constexpr int kAttachCtx = 104;
constexpr int kAttachCtxReply = 105;
constexpr int kCtxRunStatus = 106;
constexpr int kCtxReqStop = 107;

constexpr int kReconnectTries = 3;
constexpr uint32_t kStopWaitMs = 1000;

// A control call's output read as one unsigned decimal number (the text may
// carry its NUL): status 0, or 2 for anything else.
int read_u64(const unsigned char* p, int n, uint64_t* out) {
  char text[32];
  if (!p) return ZQSD_DATA_ERROR;
  while (n > 0 && p[n - 1] == '\0') --n;
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return ZQSD_DATA_ERROR;
  std::memcpy(text, p, static_cast<size_t>(n));
  text[n] = '\0';
  for (int i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return ZQSD_DATA_ERROR;
  errno = 0;
  const unsigned long long v = strtoull(text, nullptr, 10);
  if (errno) return ZQSD_DATA_ERROR;
  *out = v;
  return ZQSD_OK;
}

// A context call whose output is a decimal number.
int ctx_number(zqsd_cli* cli, int code, const char* arg, uint64_t* out) {
  const unsigned char* p = nullptr;
  int n = 0;
  const int st = sd_srv_ioctl(cli, 0, code, arg, arg ? -1 : 0, 32, &p, &n);
  return st == ZQSD_OK ? read_u64(p, n, out) : st;
}

int ctx_plain(zqsd_cli* cli, int code, const char* arg) {
  return sd_srv_ioctl(cli, 0, code, arg, -1, 0, nullptr, nullptr);
}

bool reconnect(zqsd_cli* cli) {
  for (int i = 0; i < kReconnectTries; ++i) {
    if (zqsd_cli_reconnect(cli) == 0) {
      LOG_DBG("zqsd_cli_reconnect ok\n");
      return true;
    }
    LOG_DBG("zqsd_cli_reconnect eno=%d erorr: %s\n", cli->errp->verrno, errp_str(cli->errp));
    // A server that answers with a refusal will refuse again; only a
    // time-out is worth another try.
    if (cli->errp->verrno != VERR_TIMEOUT) return false;
  }
  return false;
}

// Everything between the broken exchange and its reply; runs with the
// fixing flag set, so none of its requests counts as the session's.
int fix_imp(zqsd_cli* cli, int cmd, const unsigned char* req, int req_len, uint32_t* len) {
  if (!reconnect(cli)) return -1;
  char ctx[32];
  snprintf(ctx, sizeof ctx, "%llu", static_cast<unsigned long long>(cli->ctx_id));
  int st = ctx_plain(cli, kCtxReqStop, ctx);
  if (st != ZQSD_OK) {
    LOG_DBG("ZQSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", ctx, st, zqsd_status_name(st));
    return -1;
  }
  os_msleep(kStopWaitMs);
  uint64_t run = 0;
  st = ctx_number(cli, kCtxRunStatus, ctx, &run);
  if (st != ZQSD_OK) {
    LOG_DBG("ZQSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", ctx, st);
    return -1;
  }
  LOG_DBG("run status=[%llu]\n", static_cast<unsigned long long>(run));
  // A context still at work may yet answer or change what it works on:
  // neither its reply nor a second run of the request can be trusted.
  if (run == 1) {
    LOG_DBG("ctx thread now is runing\n");
    return -1;
  }
  uint64_t idx = 0;
  st = ctx_number(cli, kLastCmdIdx, ctx, &idx);
  if (st != ZQSD_OK) {
    LOG_DBG("ZQSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", ctx, st);
    return -1;
  }
  if (idx == cli->send_count) {
    st = ctx_plain(cli, kAttachCtxReply, ctx);
    if (st != ZQSD_OK) {
      LOG_DBG("ZQSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", ctx, st);
      return -1;
    }
  } else if (idx + 1 == cli->send_count) {
    st = ctx_plain(cli, kAttachCtx, ctx);
    if (st != ZQSD_OK) {
      LOG_DBG("ZQSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", ctx, st);
      return -1;
    }
    if (zqsd_send_request(cli, cmd, req, req_len) != ZQSD_OK) return -1;
  } else {
    LOG_ERR("cmd_send_count=%llu srv_last_idx=%llu [%s]\n", static_cast<unsigned long long>(cli->send_count),
            static_cast<unsigned long long>(idx), ctx);
    return -1;
  }
  // The reply to come is the lost request's, whichever way it comes.
  cli->wire_cmd = cmd;
  return zqsd_recv_request_len(cli, len) == ZQSD_OK ? 0 : -1;
}

}  // namespace

int client_fix_last_error(zqsd_cli* cli, uint32_t* len) {
  // The context calls reuse the request builder: keep the request first.
  const auto* msg = static_cast<const unsigned char*>(blob_buf_msg(&cli->req));
  // A write's block is not among them: the resend takes it from where the
  // caller keeps it, as the first send did.
  const int req_len = msg ? static_cast<int>(sd_req_len(cli, cli->last_cmd)) : 0;
  auto* req = static_cast<unsigned char*>(os_malloc(req_len > 0 ? static_cast<size_t>(req_len) : 1));
  if (!req) return -1;
  if (req_len > 0) std::memcpy(req, msg, static_cast<size_t>(req_len));
  const int cmd = cli->last_cmd;
  cli->fixing = 1;
  int r = fix_imp(cli, cmd, req, req_len, len);
  cli->fixing = 0;
  os_free(req);
  if (r != 0) return -1;
  cli->test_state = 0;
  // The reply belongs to the caller; the count query must not overwrite it.
  unsigned char* reply = cli->reply;
  const uint32_t cap = cli->reply_cap;
  const uint32_t reply_len = *len;
  cli->reply = nullptr;
  cli->reply_cap = 0;
  uint64_t idx = 0;
  const int st = ctx_number(cli, kLastCmdIdx, "0", &idx);
  os_free(cli->reply);
  cli->reply = reply;
  cli->reply_cap = cap;
  *len = reply_len;
  cli->last_cmd = cmd;
  cli->wire_cmd = cmd;
  if (st != ZQSD_OK) {
    LOG_ERR("ZQSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", "0", st);
    return -1;
  }
  cli->send_count = idx + 1;
  LOG_DBG("last_cmd_len=%d cmd_send_count=%llu fix ok\n", req_len,
          static_cast<unsigned long long>(cli->send_count));
  return 0;
}

int zqsd_cli_fix_enable(zqsd_cli* cli) {
  if (!cli) return -1;
  int st = ctx_plain(cli, kCtxRegister, "0");
  uint64_t id = 0;
  if (st == ZQSD_OK) st = ctx_number(cli, kCtxId, nullptr, &id);
  if (st == ZQSD_OK) {
    cli->ctx_id = id;
    cli->fix_enable = 1;
  }
  return sd_done(cli, st);
}

int zqsd_cli_fix_disable(zqsd_cli* cli) {
  if (!cli) return -1;
  cli->fix_enable = 0;
  return 0;
}

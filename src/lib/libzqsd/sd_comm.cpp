// The steps every command writer shares: building the request, the
// exchange, the reply's status, version gates and the packer copies.
#define LOG_TAG "sdcli"
#include <cstring>
#include <iterator>

#include "liblog/log2.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_utf.h"
#include "libzqsd/sd_priv.h"

int sd_req_start(zqsd_cli* cli) { return blob_buf_init(&cli->req, BLOB_MSG_ID) == 0 ? ZQSD_OK : ZQSD_MEM_ERROR; }

bool sd_add_i32(zqsd_cli* cli, const char* name, int32_t v) {
  return blobmsg_add_u32(&cli->req, name, static_cast<uint32_t>(v)) == 0;
}
bool sd_add_i64(zqsd_cli* cli, const char* name, int64_t v) {
  return blobmsg_add_u64(&cli->req, name, static_cast<uint64_t>(v)) == 0;
}
bool sd_add_str(zqsd_cli* cli, const char* name, const char* s) {
  return blobmsg_add_string(&cli->req, name, s ? s : "") == 0;
}
bool sd_add_bin(zqsd_cli* cli, const char* name, const void* data, int len) {
  return blobmsg_add_field(&cli->req, BLOBMSG_TYPE_BINARY, name, data, len) == 0;
}

int sd_send_only(zqsd_cli* cli, int cmd) {
  return zqsd_send_request(cli, cmd, blob_buf_msg(&cli->req), static_cast<int>(sd_req_len(cli, cmd)));
}

int sd_call(zqsd_cli* cli, int cmd, const blobmsg_policy* policy, int count, blob_attr** tb) {
  int st = sd_send_only(cli, cmd);
  // With resynchronisation on, a request that did not get out is brought
  // back in step by the receive like any other broken exchange.
  const bool resync = st == ZQSD_NET_ERROR && cli->fix_enable && !cli->fixing;
  if (st != ZQSD_OK && !resync) return st;
  uint32_t len = 0;
  st = client_recv_response(cli, &len);
  if (st != ZQSD_OK) {
    LOG_DBG("client_recv_response ret=%d\n", st);
    return st;
  }
  for (int i = 0; i < count; ++i) tb[i] = nullptr;
  st = zqsd_reply_parse(cli, len, policy, count, tb);
  if (st == ZQSD_SRV_ERROR) LOG_VERB("ctx->last_error=%d\n", cli->last_errno);
  return st;
}

int sd_done(zqsd_cli* cli, int status) {
  zqsd_cli_set_last_error(cli, status);
  return status == ZQSD_OK ? 0 : -1;
}

void sd_copy_str(char* out, size_t size, const blob_attr* a) {
  if (!size) return;
  out[0] = '\0';
  if (!a) return;
  const uint32_t n = blobmsg_data_len(a);
  const auto* s = blobmsg_get_string(a);
  size_t i = 0;
  for (; i + 1 < size && i < n && s[i]; ++i) out[i] = s[i];
  out[i] = '\0';
}

void sd_srv_text(char* out, size_t size, const char* text, size_t len, bool lines) {
  if (!size) return;
  size_t o = 0;
  for (size_t i = 0; text && i < len && text[i] && o + 1 < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool keep = lines && (c == '\n' || c == '\t');
    if ((c < 0x20 || c == 0x7f) && !keep) continue;
    if (c < 0x80) {
      out[o++] = static_cast<char>(c);
      continue;
    }
    // A C1 control, as UTF-8 (U+0080..U+009F) or as a lone byte of an 8-bit
    // encoding (0x80..0x9F): 0x9B and U+009B start a control sequence on
    // many terminals. A valid character is copied whole (its continuation
    // bytes may lie in that range); other bytes above 127 stay as they
    // came, whatever their encoding.
    uint32_t cp = 0;
    const size_t n = utf8_get_char(text + i, len - i, &cp);
    if (n >= 2) {
      if (cp > 0x9f && o + n < size) {
        memcpy(out + o, text + i, n);
        o += n;
      }
      i += n - 1;
      continue;
    }
    if (c > 0x9f) out[o++] = static_cast<char>(c);
  }
  out[o] = '\0';
}

void sd_copy_text(char* out, size_t size, const blob_attr* a, bool lines) {
  if (!a) {
    if (size) out[0] = '\0';
    return;
  }
  sd_srv_text(out, size, blobmsg_get_string(a), blobmsg_data_len(a), lines);
}

bool sd_ver_ge(const zqsd_cli* cli, const char* min) {
  // An empty or unreadable version is below every gate.
  if (str_ver_to_u64(cli->ver) == 0) return false;
  return str_ver_cmp(cli->ver, min) >= 0;
}

int sd_ver_gate(zqsd_cli* cli, const char* min, const char* func) {
  if (sd_ver_ge(cli, min)) return 0;
  if (cli->errp) errp_set(cli->errp, __FILE__, __LINE__, func, VERR_NOT_IMPLEMENTED, "%s", ZQSD_UPGRADE_MSG);
  return -1;
}

int sd_unpack(zqsd_cli* cli, const void* in, int n, void* out, int cap) {
  if (n == 0) return 0;
  // The "none" packer is a copy: data beyond the caller's buffer is the
  // server's fault and must not reach memory behind it.
  if (cli->pack.id == ZCOMP_NONE && n > cap) {
    LOG_DBG("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", n, cap, -1);
    return -ZQSD_UNPACK_ERROR;
  }
  const int r = zcomp_unpack(&cli->pack, in, n, out, cap);
  if (r <= 0) {
    LOG_DBG("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", n, cap, r);
    return -ZQSD_UNPACK_ERROR;
  }
  return r;
}

int sd_close_cmd(zqsd_cli* cli, zqsd_cmd cmd, uint64_t fd) {
  static const blobmsg_policy kPolicy[] = {SD_POLICY_HEAD};
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(fd))) return ZQSD_MEM_ERROR;
  blob_attr* tb[std::size(kPolicy)];
  return sd_call(cli, cmd, kPolicy, std::size(kPolicy), tb);
}

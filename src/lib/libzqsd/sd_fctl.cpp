// The two control channels: file control calls (command 20: a code and
// bytes in, nothing out) and server control calls (command 8: a code and
// bytes in, up to an announced number of bytes out).
#define LOG_TAG "sdcli"
#include <cstring>
#include <iterator>

#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

const blobmsg_policy kFilePolicy[] = {SD_POLICY_HEAD};
const blobmsg_policy kSrvPolicy[] = {SD_POLICY_HEAD, {"data", BLOBMSG_TYPE_BINARY}};

}  // namespace

int sd_file_ioctl(zqsd_cli* cli, uint64_t fd, int code, const void* data, int len) {
  if (len < 0) len = data ? static_cast<int>(strlen(static_cast<const char*>(data)) + 1) : 0;
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(fd)) ||
      !sd_add_i32(cli, "cmd", code) || !sd_add_i32(cli, "len", len) || !sd_add_bin(cli, "data", data, len))
    return ZQSD_MEM_ERROR;
  blob_attr* tb[std::size(kFilePolicy)];
  const int st = sd_call(cli, ZQSD_CTL_FILE, kFilePolicy, std::size(kFilePolicy), tb);
  if (st != ZQSD_OK || code != ZQSD_FCTL_PACKER) return st;
  // The server took the packer name: from now on both ends pack with it.
  char name[sizeof cli->pack.name] = {};
  strncpy(name, static_cast<const char*>(data), sizeof name - 1);
  if (strcmp(cli->pack.name, name) == 0 && cli->pack.inst) return ZQSD_OK;
  std::memcpy(cli->pack.name, name, sizeof name);
  if (zcomp_open_ex(&cli->pack) != 0) {
    LOG_DBG("cli_ioctl_imp ret=%d\n", -1);
    return ZQSD_UNPACK_ERROR;
  }
  return ZQSD_OK;
}

int sd_srv_ioctl(zqsd_cli* cli, uint64_t fd, int code, const void* data, int len, int olen,
                 const unsigned char** out, int* olen_out) {
  if (len < 0) len = data ? static_cast<int>(strlen(static_cast<const char*>(data)) + 1) : 0;
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(fd)) ||
      !sd_add_i32(cli, "cmd", code) || !sd_add_bin(cli, "data", data, len) || !sd_add_i32(cli, "olen", olen))
    return ZQSD_MEM_ERROR;
  // The context calls of resynchronisation must not resynchronise
  // themselves.
  const bool ctx_call = code >= 100 && code <= 110;
  const uint8_t fix = cli->fix_enable;
  if (ctx_call) cli->fix_enable = 0;
  int st;
  if (code == 105) {
    st = sd_send_only(cli, ZQSD_CTL_SRV);
  } else {
    blob_attr* tb[std::size(kSrvPolicy)];
    st = sd_call(cli, ZQSD_CTL_SRV, kSrvPolicy, std::size(kSrvPolicy), tb);
    if (st == ZQSD_OK) {
      if (out) *out = blobmsg_data(tb[2]);
      if (olen_out) *olen_out = static_cast<int>(blobmsg_data_len(tb[2]));
    }
  }
  cli->fix_enable = fix;
  return st;
}

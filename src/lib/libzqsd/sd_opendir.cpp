// Directory handles: open (command 41, or 45 with a flag from 1.8.5) and
// close (43).
#define LOG_TAG "sdcli"
#include <iterator>

#include "libpal/env/malloc.h"
#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

const blobmsg_policy kFdPolicy[] = {SD_POLICY_HEAD, {"fd", BLOBMSG_TYPE_INT64}};

}  // namespace

zqsd_cli_dir* zqsd_cli_opendir(zqsd_cli* cli, const char* path) { return zqsd_cli_opendir2(cli, path, nullptr, 0); }

zqsd_cli_dir* zqsd_cli_opendir2(zqsd_cli* cli, const char* path, const char* pattern, int flag) {
  if (!cli || !path) return nullptr;
  // Servers from 1.8.5 get command 45, which carries the flag; older ones get 41 without it. A
  // non-zero flag on an older server is therefore refused before any request is built.
  const bool with_flag = cli->ge_1_8_5;
  if (!with_flag && flag) {
    sd_done(cli, ZQSD_VERSION_ERROR);
    return nullptr;
  }
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_str(cli, "path", path) || !sd_add_str(cli, "pattern", pattern) ||
      (with_flag && !sd_add_i32(cli, "flag", flag)))
    return sd_done(cli, ZQSD_MEM_ERROR), nullptr;
  blob_attr* tb[std::size(kFdPolicy)];
  const int st =
      sd_call(cli, with_flag ? ZQSD_CMD_OPENDIR_FLAG : ZQSD_CMD_OPENDIR, kFdPolicy, std::size(kFdPolicy), tb);
  if (sd_done(cli, st) != 0) return nullptr;
  auto* d = static_cast<zqsd_cli_dir*>(os_calloc(1, sizeof(zqsd_cli_dir)));
  // If the record or its registration in cli->dirs fails, the server's directory is closed with
  // command 43 so it is not left open there.
  if (!d || mem_vector_push(&cli->dirs, d) != 0) {
    os_free(d);
    sd_close_cmd(cli, ZQSD_CMD_CLOSEDIR, blobmsg_get_u64(tb[2]));
    sd_done(cli, ZQSD_MEM_ERROR);
    return nullptr;
  }
  d->kind = ZQSD_KIND_DIR;
  d->cli = cli;
  d->fd = blobmsg_get_u64(tb[2]);
  d->pos = -1;
  return d;
}

int zqsd_cli_closedir(zqsd_cli_dir* d) {
  if (!d || d->kind != ZQSD_KIND_DIR) {
    LOG_ERR("invalid handle\n");
    return -1;
  }
  zqsd_cli* cli = d->cli;
  // On a disconnected session only the local record is released, with status OK; the handle's
  // buffer is freed along with it.
  const int st = zqsd_cli_connected(cli) ? sd_close_cmd(cli, ZQSD_CMD_CLOSEDIR, d->fd) : ZQSD_OK;
  mem_vector_del(&cli->dirs, d);
  os_free(d->buf);
  os_free(d);
  return sd_done(cli, st);
}

// An invalid handle gives 0, the same result as an empty count.
uint64_t zqsd_cli_dir_count(zqsd_cli_dir* d) { return d && d->kind == ZQSD_KIND_DIR ? d->count : 0; }

// Position and size commands of a file: seek (15), flush (14), truncate
// (16), device information (19), lock (23) and set times (22, 27).
#define LOG_TAG "sdcli"
#include <iterator>

#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

// Sends single-fd commands for an open file or device. Each request is built in the same order:
// sd_req_start, the sd_add_* arguments, sd_call with a reply policy, then sd_done for the status.
// A failure while adding arguments becomes ZQSD_MEM_ERROR. Only seek and device information read
// reply fields; the other commands go through simple_cmd, whose policy holds just the head.
const blobmsg_policy kNonePolicy[] = {SD_POLICY_HEAD};
// The head takes two slots, so the offset is read from tb[2].
const blobmsg_policy kSeekPolicy[] = {SD_POLICY_HEAD, {"offset", BLOBMSG_TYPE_INT64}};
const blobmsg_policy kDevPolicy[] = {SD_POLICY_HEAD,
                                     {"type", BLOBMSG_TYPE_INT32},
                                     {"len", BLOBMSG_TYPE_INT64},
                                     {"offset", BLOBMSG_TYPE_INT64},
                                     {"sector_bytes", BLOBMSG_TYPE_INT32},
                                     {"info", BLOBMSG_TYPE_STRING}};

// A rejected handle makes the caller return -1 with no request started and no sd_done call.
bool valid_file(const zqsd_cli_file* f) {
  if (f && f->kind == ZQSD_KIND_FILE) return true;
  LOG_ERR("invalid handle\n");
  return false;
}

// The arguments must already be added to the started request; no reply field beyond the head is
// read.
int simple_cmd(zqsd_cli* cli, zqsd_cmd cmd) {
  blob_attr* tb[std::size(kNonePolicy)];
  return sd_call(cli, cmd, kNonePolicy, std::size(kNonePolicy), tb);
}

}  // namespace

int64_t zqsd_cli_seek(zqsd_cli_file* f, int64_t offset, int whence) {
  if (!valid_file(f)) return -1;
  zqsd_cli* cli = f->cli;
  // whence is sent as the 64-bit mode field; the server's new position comes back in the reply's
  // offset.
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(f->fd)) ||
      !sd_add_i64(cli, "offset", offset) || !sd_add_i64(cli, "mode", whence))
    return sd_done(cli, ZQSD_MEM_ERROR);
  blob_attr* tb[std::size(kSeekPolicy)];
  const int st = sd_call(cli, ZQSD_CMD_SEEK, kSeekPolicy, std::size(kSeekPolicy), tb);
  if (sd_done(cli, st) != 0) return -1;
  // The cached position changes only after a successful reply.
  f->pos = static_cast<int64_t>(blobmsg_get_u64(tb[2]));
  return f->pos;
}

int zqsd_cli_flush(zqsd_cli_file* f) {
  if (!valid_file(f)) return -1;
  zqsd_cli* cli = f->cli;
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(f->fd)))
    return sd_done(cli, ZQSD_MEM_ERROR);
  return sd_done(cli, simple_cmd(cli, ZQSD_CMD_FLUSH));
}

int zqsd_cli_truncate(zqsd_cli_file* f, int64_t len) {
  // A negative length is refused here, before any request is started.
  if (!valid_file(f) || len < 0) return -1;
  zqsd_cli* cli = f->cli;
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(f->fd)) ||
      !sd_add_i64(cli, "len", len))
    return sd_done(cli, ZQSD_MEM_ERROR);
  return sd_done(cli, simple_cmd(cli, ZQSD_CMD_TRUNCATE));
}

// Ending the request is left to the caller, which passes the returned status to sd_done. Fields
// land in tb[2] through tb[6] in policy order.
int sd_dev_info(zqsd_cli* cli, uint64_t fd, zqsd_dev_info* rec) {
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(fd))) return ZQSD_MEM_ERROR;
  blob_attr* tb[std::size(kDevPolicy)];
  const int st = sd_call(cli, ZQSD_CMD_DEV_INFO, kDevPolicy, std::size(kDevPolicy), tb);
  if (st != ZQSD_OK) return st;
  rec->type = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  rec->len = static_cast<int64_t>(blobmsg_get_u64(tb[3]));
  rec->offset = static_cast<int64_t>(blobmsg_get_u64(tb[4]));
  rec->sector_bytes = static_cast<int32_t>(blobmsg_get_u32(tb[5]));
  sd_copy_text(rec->info, sizeof rec->info, tb[6], false);
  return ZQSD_OK;
}

int64_t zqsd_cli_fsize(void* handle) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  // cli_get_ctx yields the session and the id sent as fd. Each query makes a full
  // device-information call and keeps one field of it.
  if (cli_get_ctx(handle, &cli, &id) != 0) return -1;
  zqsd_dev_info rec{};
  if (sd_done(cli, sd_dev_info(cli, id, &rec)) != 0) return -1;
  return rec.len;
}

int64_t zqsd_cli_dev_offset(void* handle) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  if (cli_get_ctx(handle, &cli, &id) != 0) return -1;
  zqsd_dev_info rec{};
  if (sd_done(cli, sd_dev_info(cli, id, &rec)) != 0) return -1;
  return rec.offset;
}

int zqsd_cli_lock(zqsd_cli_file* f, int type, int64_t offset, int64_t len) {
  if (!valid_file(f)) return -1;
  zqsd_cli* cli = f->cli;
  // type, offset and len are sent as given, without local checks.
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(f->fd)) ||
      !sd_add_i32(cli, "type", type) || !sd_add_i64(cli, "offset", offset) || !sd_add_i64(cli, "len", len))
    return sd_done(cli, ZQSD_MEM_ERROR);
  return sd_done(cli, simple_cmd(cli, ZQSD_CMD_LOCK));
}

int zqsd_cli_set_times(zqsd_cli_file* f, const zqsd_stat* rec) {
  if (!valid_file(f) || !rec) return -1;
  zqsd_cli* cli = f->cli;
  // Servers from 1.5.3 get the nanosecond fields and the long command; older ones get only the
  // seconds.
  const bool ns = cli->ge_1_5_3;
  bool ok = sd_req_start(cli) == ZQSD_OK && sd_add_i64(cli, "fd", static_cast<int64_t>(f->fd)) &&
            sd_add_i64(cli, "time_access", rec->time_access) && sd_add_i64(cli, "time_write", rec->time_write) &&
            sd_add_i64(cli, "time_create", rec->time_create);
  if (ok && ns)
    ok = sd_add_i32(cli, "time_access_ns", static_cast<int32_t>(rec->time_access_ns)) &&
         sd_add_i32(cli, "time_write_ns", static_cast<int32_t>(rec->time_write_ns)) &&
         sd_add_i32(cli, "time_create_ns", static_cast<int32_t>(rec->time_create_ns));
  if (!ok) return sd_done(cli, ZQSD_MEM_ERROR);
  return sd_done(cli, simple_cmd(cli, ns ? ZQSD_CMD_SET_TIMES : ZQSD_CMD_SET_TIMES_SHORT));
}

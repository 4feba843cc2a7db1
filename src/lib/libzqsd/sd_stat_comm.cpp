// Status records: by path (commands 6, 7, 28) and of an open file (21,
// 26), in their 10-slot (servers below 1.5.3) and 19-slot forms.
#define LOG_TAG "sdcli"
#include <cstring>

#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

// Fetches status records by path or by open file and fills a zqsd_stat from the reply slots.
// sd_stat_call builds the request, picks how many policy slots to parse and hands them to
// sd_stat_from_slots. The public calls choose the command by server version and pass the status to
// sd_done.
bool valid_file(const zqsd_cli_file* f) {
  if (f && f->kind == ZQSD_KIND_FILE) return true;
  LOG_ERR("invalid handle\n");
  return false;
}

}  // namespace

// Two head slots come first, so field slots start at index 2. The first ten slots run through
// time_create, and the long form adds nine more.
const blobmsg_policy sd_stat_policy[SD_STAT_LONG] = {
    SD_POLICY_HEAD,
    {"type", BLOBMSG_TYPE_INT32},
    {"attrib_mode", BLOBMSG_TYPE_INT32},
    {"uid", BLOBMSG_TYPE_INT32},
    {"gid", BLOBMSG_TYPE_INT32},
    {"len", BLOBMSG_TYPE_INT64},
    {"time_access", BLOBMSG_TYPE_INT64},
    {"time_write", BLOBMSG_TYPE_INT64},
    {"time_create", BLOBMSG_TYPE_INT64},
    {"time_access_ns", BLOBMSG_TYPE_INT32},
    {"time_write_ns", BLOBMSG_TYPE_INT32},
    {"time_create_ns", BLOBMSG_TYPE_INT32},
    {"st_nlink", BLOBMSG_TYPE_INT64},
    {"st_dev", BLOBMSG_TYPE_INT64},
    {"st_rdev", BLOBMSG_TYPE_INT64},
    {"st_ino", BLOBMSG_TYPE_INT64},
    {"st_blksize", BLOBMSG_TYPE_INT64},
    {"st_blocks", BLOBMSG_TYPE_INT64}};

void sd_stat_from_slots(blob_attr* const* tb, bool long_form, zqsd_stat* rec) {
  *rec = zqsd_stat{};
  rec->type = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  rec->attrib_mode = static_cast<int32_t>(blobmsg_get_u32(tb[3]));
  rec->uid = blobmsg_get_u32(tb[4]);
  rec->gid = blobmsg_get_u32(tb[5]);
  rec->len = static_cast<int64_t>(blobmsg_get_u64(tb[6]));
  rec->time_access = static_cast<int64_t>(blobmsg_get_u64(tb[7]));
  rec->time_write = static_cast<int64_t>(blobmsg_get_u64(tb[8]));
  rec->time_create = static_cast<int64_t>(blobmsg_get_u64(tb[9]));
  if (!long_form) return;
  rec->time_access_ns = blobmsg_get_u32(tb[10]);
  rec->time_write_ns = blobmsg_get_u32(tb[11]);
  rec->time_create_ns = blobmsg_get_u32(tb[12]);
  rec->st_nlink = blobmsg_get_u64(tb[13]);
  rec->st_dev = blobmsg_get_u64(tb[14]);
  rec->st_rdev = blobmsg_get_u64(tb[15]);
  rec->st_ino = blobmsg_get_u64(tb[16]);
  rec->st_blksize = blobmsg_get_u64(tb[17]);
  rec->st_blocks = blobmsg_get_u64(tb[18]);
}

int sd_stat_call(zqsd_cli* cli, zqsd_cmd cmd, const char* path, uint64_t fd, zqsd_stat* rec) {
  // These three commands go by path; every other command sends the fd.
  const bool by_path = cmd == ZQSD_CMD_STAT_SHORT || cmd == ZQSD_CMD_STAT || cmd == ZQSD_CMD_STAT2;
  if (sd_req_start(cli) != ZQSD_OK ||
      !(by_path ? sd_add_str(cli, "path", path) : sd_add_i64(cli, "fd", static_cast<int64_t>(fd))))
    return ZQSD_MEM_ERROR;
  blob_attr* tb[SD_STAT_LONG] = {};
  if (cmd == ZQSD_CMD_STAT2) {
    // Either form may come: the first ten slots are required, the long
    // form is taken when all of its slots came.
    const int st = sd_call(cli, cmd, sd_stat_policy, SD_STAT_SHORT, tb);
    if (st != ZQSD_OK) return st;
    // The reply passed the short parse; the long one also checks the
    // entries of the further slots, which the short one never looked at.
    const uint32_t raw = blob_get_be32(cli->reply) & BLOB_ATTR_LEN_MASK;
    blob_attr* all[SD_STAT_LONG] = {};
    // raw - 4 leaves out the four-byte header whose length word was just read.
    if (blobmsg_parse(sd_stat_policy, SD_STAT_LONG, all, cli->reply + 4, raw - 4) != 0) {
      LOG_VERB("malformed reply entry\n");
      return ZQSD_DATA_LEN_ERROR;
    }
    bool long_form = true;
    // A reply holding only some of the nine extra slots is read as the short form.
    for (int i = SD_STAT_SHORT; i < SD_STAT_LONG; ++i) long_form = long_form && all[i];
    sd_stat_from_slots(all, long_form, rec);
    return ZQSD_OK;
  }
  // STAT and FSTAT parse all slots; the SHORT commands parse only the first ten.
  const bool long_form = cmd == ZQSD_CMD_STAT || cmd == ZQSD_CMD_FSTAT;
  const int count = long_form ? SD_STAT_LONG : SD_STAT_SHORT;
  const int st = sd_call(cli, cmd, sd_stat_policy, count, tb);
  if (st == ZQSD_OK) sd_stat_from_slots(tb, long_form, rec);
  return st;
}

int zqsd_cli_stat(zqsd_cli* cli, const char* path, zqsd_stat* rec) {
  // Null arguments return -1 without a request or an sd_done call.
  if (!cli || !path || !rec) return -1;
  return sd_done(cli, sd_stat_call(cli, cli->ge_1_5_3 ? ZQSD_CMD_STAT : ZQSD_CMD_STAT_SHORT, path, 0, rec));
}

int zqsd_cli_stat2(zqsd_cli* cli, const char* path, zqsd_stat* rec) {
  if (!cli || !path || !rec) return -1;
  // The same command is sent whatever the server version; the reply's slots decide the form.
  return sd_done(cli, sd_stat_call(cli, ZQSD_CMD_STAT2, path, 0, rec));
}

int zqsd_cli_fstat(zqsd_cli_file* f, zqsd_stat* rec) {
  if (!valid_file(f) || !rec) return -1;
  // The fd form follows the same version choice as zqsd_cli_stat.
  return sd_done(f->cli, sd_stat_call(f->cli, f->cli->ge_1_5_3 ? ZQSD_CMD_FSTAT : ZQSD_CMD_FSTAT_SHORT, nullptr, f->fd, rec));
}

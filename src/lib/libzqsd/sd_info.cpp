// Server information (command 4), block devices (3), file-system status
// (5) and the info text's key lines.
#define LOG_TAG "sdcli"
#include <cstring>
#include <iterator>

#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

// The head fills the first two slots of each policy, so the text these commands return is read as
// tb[2].
const blobmsg_policy kInfoPolicy[] = {SD_POLICY_HEAD, {"info", BLOBMSG_TYPE_STRING}};
const blobmsg_policy kLsblkPolicy[] = {SD_POLICY_HEAD, {"lsblk", BLOBMSG_TYPE_STRING}};
// The indices 2 to 8 match, in order, the reads into the record in zqsd_cli_statfs, so an entry
// added or moved here must move there too.
const blobmsg_policy kStatfsPolicy[] = {SD_POLICY_HEAD,
                                        {"flags", BLOBMSG_TYPE_INT32},
                                        {"name_len", BLOBMSG_TYPE_INT32},
                                        {"avail_bytes", BLOBMSG_TYPE_INT64},
                                        {"free_bytes", BLOBMSG_TYPE_INT64},
                                        {"total_bytes", BLOBMSG_TYPE_INT64},
                                        {"fs_name", BLOBMSG_TYPE_STRING},
                                        {"vol_name", BLOBMSG_TYPE_STRING}};

// The info and block-device texts are lists of lines.
int text_cmd(zqsd_cli* cli, zqsd_cmd cmd, const blobmsg_policy (&policy)[3], char* buf, int size) {
  if (!cli || !buf || size <= 0) return -1;
  // The command takes an empty "param" string; a request that cannot be built is still recorded as
  // a memory error and returns -1.
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_str(cli, "param", "")) return sd_done(cli, ZQSD_MEM_ERROR);
  blob_attr* tb[std::size(policy)];
  const int st = sd_call(cli, cmd, policy, std::size(policy), tb);
  // With lines on, newlines and tabs survive while other controls are dropped, and the copy stops
  // at size - 1 bytes plus its NUL.
  if (st == ZQSD_OK) sd_copy_text(buf, static_cast<size_t>(size), tb[2], true);
  return sd_done(cli, st);
}

}  // namespace

// Finds the first line "key=..." and copies what lies between its first '[' and its last ']': with
// key "ver", the line "ver=[1.2]" gives "1.2", while "version=[1.2]" and a bare "ver" match
// nothing; 0 when found, else -1 with out left empty.
int sd_info_get(const char* text, const char* key, char* out, size_t size) {
  if (size) out[0] = '\0';
  const size_t klen = strlen(key);
  for (const char* line = text; line && *line;) {
    const char* end = strchr(line, '\n');
    const size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
    if (len > klen && !strncmp(line, key, klen) && line[klen] == '=') {
      const char* open = static_cast<const char*>(memchr(line, '[', len));
      const char* close = nullptr;
      // Scanning back from the line end lets the value itself hold ']'.
      for (const char* p = line + len; p > line; --p)
        if (p[-1] == ']') {
          close = p - 1;
          break;
        }
      if (!open || !close || close < open) return -1;
      size_t n = static_cast<size_t>(close - open - 1);
      if (size == 0) return -1;
      // A value too long for out is cut, not refused.
      if (n >= size) n = size - 1;
      memcpy(out, open + 1, n);
      out[n] = '\0';
      return 0;
    }
    line = end ? end + 1 : nullptr;
  }
  return -1;
}

int zqsd_cli_info(zqsd_cli* cli, char* buf, int size) { return text_cmd(cli, ZQSD_CMD_INFO, kInfoPolicy, buf, size); }
int zqsd_cli_lsblk(zqsd_cli* cli, char* buf, int size) { return text_cmd(cli, ZQSD_CMD_LSBLK, kLsblkPolicy, buf, size); }

int zqsd_cli_statfs(zqsd_cli* cli, const char* path, zqsd_statfs* rec) {
  if (!cli || !path || !rec) return -1;
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_str(cli, "path", path)) return sd_done(cli, ZQSD_MEM_ERROR);
  blob_attr* tb[std::size(kStatfsPolicy)];
  const int st = sd_call(cli, ZQSD_CMD_STATFS, kStatfsPolicy, std::size(kStatfsPolicy), tb);
  if (st == ZQSD_OK) {
    // The record is written only on success; on failure it keeps what it held.
    rec->flags = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
    rec->name_len = static_cast<int32_t>(blobmsg_get_u32(tb[3]));
    rec->avail_bytes = static_cast<int64_t>(blobmsg_get_u64(tb[4]));
    rec->free_bytes = static_cast<int64_t>(blobmsg_get_u64(tb[5]));
    rec->total_bytes = static_cast<int64_t>(blobmsg_get_u64(tb[6]));
    sd_copy_text(rec->fs_name, sizeof rec->fs_name, tb[7], false);
    sd_copy_text(rec->vol_name, sizeof rec->vol_name, tb[8], false);
  }
  return sd_done(cli, st);
}

// File handles: the open forms (commands 10, 24, 25) and the closes
// (command 11, or file control 10043 with an attribute record).
#define LOG_TAG "sdcli"
#include <cstdio>
#include <cstring>
#include <iterator>

#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

// Open replies carry the two head slots and then the server's id, so tb[2] is the id.
const blobmsg_policy kFdPolicy[] = {SD_POLICY_HEAD, {"fd", BLOBMSG_TYPE_INT64}};

// Length of a double-NUL-terminated list, both NULs included.
size_t zz_len(const char* list) {
  size_t n = 0;
  while (list[n] || list[n + 1]) ++n;
  return n + 2;
}

// Sends the built open request and makes the handle of its reply.
zqsd_cli_file* open_reply(zqsd_cli* cli, zqsd_cmd cmd, const char* path, int64_t flags) {
  blob_attr* tb[std::size(kFdPolicy)];
  const int st = sd_call(cli, cmd, kFdPolicy, std::size(kFdPolicy), tb);
  if (sd_done(cli, st) != 0) return nullptr;
  auto* f = static_cast<zqsd_cli_file*>(os_calloc(1, sizeof(zqsd_cli_file)));
  char* copy = os_strdup(path);
  // If the record, the path copy or the registration in cli->files fails, both allocations are
  // released.
  if (!f || !copy || mem_vector_push(&cli->files, f) != 0) {
    os_free(f);
    os_free(copy);
    // The server holds the file open: tell it, then report the memory.
    sd_close_cmd(cli, ZQSD_CMD_CLOSE, blobmsg_get_u64(tb[2]));
    sd_done(cli, ZQSD_MEM_ERROR);
    return nullptr;
  }
  f->kind = ZQSD_KIND_FILE;
  f->cli = cli;
  f->path = copy;
  f->flags = flags;
  f->fd = blobmsg_get_u64(tb[2]);
  // Windows sessions mark both time-outs pending, so the first fill sets the write time-out.
  f->rto_pending = f->wto_pending = cli->windows;
  return f;
}

int close_imp(zqsd_cli_file* f, const zqsd_attrib* attrib) {
  if (!f || f->kind != ZQSD_KIND_FILE) {
    LOG_ERR("invalid handle\n");
    return -1;
  }
  zqsd_cli* cli = f->cli;
  int st = ZQSD_OK;
  // When the session is no longer connected, nothing is sent and the status stays OK; the handle
  // is still released.
  if (zqsd_cli_connected(cli)) {
    if (attrib) {
      char text[256];
      // The attributes go as tab-separated text, with the three times in hex, through file control
      // instead of command 11.
      snprintf(text, sizeof text, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", attrib->type, attrib->attrib, attrib->mode,
               static_cast<unsigned long long>(attrib->time_access),
               static_cast<unsigned long long>(attrib->time_write),
               static_cast<unsigned long long>(attrib->time_create), attrib->uid, attrib->gid);
      st = sd_file_ioctl(cli, f->fd, ZQSD_FCTL_CLOSE_ATTRIB, text, -1);
    } else {
      st = sd_close_cmd(cli, ZQSD_CMD_CLOSE, f->fd);
    }
  }
  // The handle is unregistered and freed whatever the server answered, so f must not be used after
  // any close.
  mem_vector_del(&cli->files, f);
  os_free(f->path);
  os_free(f);
  return sd_done(cli, st);
}

}  // namespace

zqsd_cli_file* zqsd_cli_open(zqsd_cli* cli, const char* path, int64_t flags) {
  if (!cli || !path) return nullptr;
  // Flag bits 0x10000 and 0x100000 are refused on servers older than 1.6.7 and 1.8.2 respectively,
  // with the gate's message set.
  if ((flags & 0x10000) && sd_ver_gate(cli, "1.6.7", __func__) != 0) return nullptr;
  if ((flags & 0x100000) && sd_ver_gate(cli, "1.8.2", __func__) != 0) return nullptr;
  LOG_VERB("%s mode=%d\n", (flags & 0x80000) ? "(list)" : path, static_cast<int>(flags));
  if (sd_req_start(cli) != ZQSD_OK) return sd_done(cli, ZQSD_MEM_ERROR), nullptr;
  bool ok;
  if (flags & 0x80000) {
    // A list of names travels as one escaped text; an empty list is none.
    const size_t n = zz_len(path);
    // The escaped text gets room for four bytes per list byte, plus 16.
    const size_t cap = n * 4 + 16;
    auto* text = static_cast<char*>(os_malloc(cap));
    if (!text) return sd_done(cli, ZQSD_MEM_ERROR), nullptr;
    str_escape_tab_zz_buf(path, static_cast<int>(n), text, cap);
    if (!text[0] || !strcmp(text, "\\0\\0")) {
      os_free(text);
      sd_done(cli, ZQSD_PATH_ERROR);
      return nullptr;
    }
    ok = sd_add_str(cli, "path", text);
    os_free(text);
  } else {
    ok = sd_add_str(cli, "path", path);
  }
  if (!ok || !sd_add_i64(cli, "mode", flags)) return sd_done(cli, ZQSD_MEM_ERROR), nullptr;
  // A list open keeps an empty path in the handle, since path then holds many names.
  return open_reply(cli, ZQSD_CMD_OPEN, (flags & 0x80000) ? "" : path, flags);
}

zqsd_cli_file* zqsd_cli_open2(zqsd_cli* cli, const char* path, int flag, int mode) {
  if (!cli || !path) return nullptr;
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_str(cli, "path", path) || !sd_add_i32(cli, "flag", flag) ||
      !sd_add_i32(cli, "mode", mode))
    return sd_done(cli, ZQSD_MEM_ERROR), nullptr;
  // The handle's flags keep flag, not mode.
  return open_reply(cli, ZQSD_CMD_OPEN2, path, flag);
}

zqsd_cli_file* zqsd_cli_wopen(zqsd_cli* cli, const char* path, uint32_t desired_access, uint32_t share_mode,
                              uint32_t creation_disposition, uint32_t flags_attrs, uint64_t template_handle) {
  if (!cli || !path) return nullptr;
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_str(cli, "path", path) ||
      !sd_add_i32(cli, "desire_access", static_cast<int32_t>(desired_access)) ||
      !sd_add_i32(cli, "share_mode", static_cast<int32_t>(share_mode)) || !sd_add_str(cli, "sec_attrib", "") ||
      !sd_add_i32(cli, "creat_disp", static_cast<int32_t>(creation_disposition)) ||
      !sd_add_i32(cli, "flag_attrib", static_cast<int32_t>(flags_attrs)) ||
      !sd_add_i64(cli, "temp_handle", static_cast<int64_t>(template_handle)))
    return sd_done(cli, ZQSD_MEM_ERROR), nullptr;
  // Here the handle's flags keep desired_access, and the security attribute is sent as an empty
  // string.
  return open_reply(cli, ZQSD_CMD_WOPEN, path, desired_access);
}

int zqsd_cli_close(zqsd_cli_file* f) { return close_imp(f, nullptr); }
int zqsd_cli_close2(zqsd_cli_file* f, const zqsd_attrib* attrib) {
  // A null attrib gives the plain close of command 11.
  if (!attrib) return close_imp(f, nullptr);
  return close_imp(f, attrib);
}

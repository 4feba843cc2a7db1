// Data commands: reads (12 at the server's position, 29 at an offset),
// writes (13, 30) and put (9). Data travels packed with the session's
// packer; pack transport hands packed bytes through unchanged.
#define LOG_TAG "sdcli"
#include <algorithm>
#include <cstring>
#include <iterator>

#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

const blobmsg_policy kReadPolicy[] = {
    SD_POLICY_HEAD, {"len", BLOBMSG_TYPE_INT32}, {"flags", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy kLenPolicy[] = {SD_POLICY_HEAD, {"len", BLOBMSG_TYPE_INT32}};

bool valid_file(const zqsd_cli_file* f) {
  if (f && f->kind == ZQSD_KIND_FILE) return true;
  LOG_ERR("invalid handle\n");
  return false;
}

// One read command. packed: the packed bytes go to buf (cap bytes) as they
// are, *plen gets their count. Returns a status; *n the unpacked length.
int read_cmd(zqsd_cli_file* f, void* buf, int cap, int len, int64_t offset, bool packed, int* n, int* plen) {
  zqsd_cli* cli = f->cli;
  const zqsd_cmd cmd = offset >= 0 ? ZQSD_CMD_PREAD : ZQSD_CMD_READ;
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(f->fd)) ||
      !sd_add_i32(cli, "len", len) || (cmd == ZQSD_CMD_PREAD && !sd_add_i64(cli, "offset", offset)))
    return ZQSD_MEM_ERROR;
  // The value goes where it would be copied to anyway: as it came for
  // packed reads (within the bound checked below), unpacked only by the
  // copying packer.
  if (packed || cli->pack.id == ZCOMP_NONE) {
    const int64_t bound = packed ? std::min<int64_t>(cap, 2 * static_cast<int64_t>(len)) : len;
    cli->rx = {buf, static_cast<uint32_t>(bound), cmd, nullptr};
  }
  blob_attr* tb[std::size(kReadPolicy)];
  const int st = sd_call(cli, cmd, kReadPolicy, std::size(kReadPolicy), tb);
  const bool direct = st == ZQSD_OK && cli->rx.value && blobmsg_data(tb[4]) == cli->rx.value;
  cli->rx = {};
  if (st != ZQSD_OK) return st;
  const auto rlen = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  const int dlen = static_cast<int>(blobmsg_data_len(tb[4]));
  // A server that answers with more than was asked for would write behind
  // the caller's buffer.
  if (rlen < 0 || rlen > len) {
    LOG_DBG("reply len=%d > asked len=%d\n", rlen, len);
    return ZQSD_DATA_LEN_ERROR;
  }
  if (packed) {
    if (dlen > cap || static_cast<int64_t>(dlen) > 2 * static_cast<int64_t>(len)) {
      LOG_DBG("pack_len=%u > 2*len=%u\n", static_cast<unsigned>(dlen), static_cast<unsigned>(2 * len));
      return ZQSD_UNPACK_ERROR;
    }
    if (dlen && !direct) memcpy(buf, blobmsg_data(tb[4]), static_cast<size_t>(dlen));
    *plen = dlen;
    *n = rlen;
    return ZQSD_OK;
  }
  // The end of the file: nothing to unpack (a packer may still have sent
  // its empty block).
  if (rlen == 0) {
    *n = 0;
    return ZQSD_OK;
  }
  const int got = direct ? dlen : sd_unpack(cli, blobmsg_data(tb[4]), dlen, buf, len);
  if (got < 0) return -got;
  if (got != rlen) {
    LOG_DBG("unpack len=%d != reply len=%d\n", got, rlen);
    return ZQSD_DATA_LEN_ERROR;
  }
  *n = got;
  return ZQSD_OK;
}

// One write command of len bytes; packed: data holds plen bytes already
// packed. Returns a status; *n the count written.
int write_cmd(zqsd_cli* cli, zqsd_cmd cmd, uint64_t fd, const char* path, const char* name, int flags, const void* data,
              int plen, int len, int64_t offset, bool packed, int* n) {
  if (sd_req_start(cli) != ZQSD_OK) return ZQSD_MEM_ERROR;
  bool ok = true;
  if (cmd == ZQSD_CMD_PUT)
    ok = sd_add_str(cli, "path", path) && sd_add_str(cli, "name", name) && sd_add_i32(cli, "flags", flags);
  else
    ok = sd_add_i64(cli, "fd", static_cast<int64_t>(fd)) && sd_add_i32(cli, "flags", 0);
  ok = ok && sd_add_i32(cli, "len", len) && (cmd != ZQSD_CMD_PWRITE || sd_add_i64(cli, "offset", offset));
  if (!ok) return ZQSD_MEM_ERROR;
  if (packed) {
    if (!sd_add_bin(cli, "data", data, plen)) return ZQSD_MEM_ERROR;
  } else if (cli->pack.id == ZCOMP_NONE) {
    // The copying packer's output is the block itself: it goes out from
    // the caller's buffer.
    if (!sd_add_block(cli, cmd, "data", data, len)) return ZQSD_MEM_ERROR;
  } else {
    const uint32_t bound = len ? zcomp_bound(static_cast<uint32_t>(len)) : 0;
    if (len && !bound) return ZQSD_UNPACK_ERROR;
    void* value = nullptr;
    blob_attr* e = blobmsg_reserve_binary(&cli->req, "data", static_cast<int>(bound), &value);
    if (!e) return ZQSD_MEM_ERROR;
    int packed_len = 0;
    if (len) {
      packed_len = zcomp_pack(&cli->pack, data, len, value, static_cast<int>(bound));
      if (packed_len <= 0) return ZQSD_UNPACK_ERROR;
    }
    if (packed_len != static_cast<int>(bound) && blobmsg_set_binary_len(&cli->req, e, packed_len) != 0)
      return ZQSD_UNPACK_ERROR;
  }
  blob_attr* tb[std::size(kLenPolicy)];
  const int st = sd_call(cli, cmd, kLenPolicy, std::size(kLenPolicy), tb);
  cli->tx = {};
  if (st != ZQSD_OK) return st;
  const auto wlen = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  if (wlen < 0 || wlen > len) return ZQSD_DATA_LEN_ERROR;
  *n = wlen;
  return ZQSD_OK;
}

int need_positional(zqsd_cli* cli) { return cli->ge_1_6_4 ? ZQSD_OK : ZQSD_VERSION_ERROR; }

}  // namespace

int zqsd_cli_read(zqsd_cli_file* f, void* buf, int len) {
  if (!valid_file(f) || !buf || len < 0) return -1;
  int n = 0;
  const int st = read_cmd(f, buf, len, len, -1, false, &n, nullptr);
  if (st == ZQSD_OK) f->pos += n;
  return sd_done(f->cli, st) == 0 ? n : -1;
}

int zqsd_cli_pread(zqsd_cli_file* f, void* buf, int len, int64_t offset) {
  if (!valid_file(f) || !buf || len < 0 || offset < 0) return -1;
  int n = 0;
  int st = need_positional(f->cli);
  if (st == ZQSD_OK) st = read_cmd(f, buf, len, len, offset, false, &n, nullptr);
  if (st == ZQSD_OK) f->pos = offset + n;
  return sd_done(f->cli, st) == 0 ? n : -1;
}

int zqsd_cli_read_packed(zqsd_cli_file* f, void* buf, int cap, int len, int64_t offset, int* plen) {
  if (!valid_file(f) || !buf || !plen || len < 0 || cap < 0) return -1;
  int n = 0;
  int st = offset >= 0 ? need_positional(f->cli) : ZQSD_OK;
  if (st == ZQSD_OK) st = read_cmd(f, buf, cap, len, offset, true, &n, plen);
  return sd_done(f->cli, st) == 0 ? n : -1;
}

int zqsd_cli_write(zqsd_cli_file* f, const void* buf, int len) {
  if (!valid_file(f) || (!buf && len) || len < 0) return -1;
  int n = 0;
  const int st = write_cmd(f->cli, ZQSD_CMD_WRITE, f->fd, nullptr, nullptr, 0, buf, 0, len, -1, false, &n);
  if (st == ZQSD_OK) f->pos += n;
  return sd_done(f->cli, st) == 0 ? n : -1;
}

int zqsd_cli_pwrite(zqsd_cli_file* f, const void* buf, int len, int64_t offset) {
  if (!valid_file(f) || (!buf && len) || len < 0 || offset < 0) return -1;
  int n = 0;
  int st = need_positional(f->cli);
  if (st == ZQSD_OK) st = write_cmd(f->cli, ZQSD_CMD_PWRITE, f->fd, nullptr, nullptr, 0, buf, 0, len, offset, false, &n);
  if (st == ZQSD_OK) f->pos = offset + n;
  return sd_done(f->cli, st) == 0 ? n : -1;
}

int zqsd_cli_write_packed(zqsd_cli_file* f, const void* packed, int plen, int len, int64_t offset) {
  if (!valid_file(f) || (!packed && plen) || plen < 0 || len < 0) return -1;
  int n = 0;
  int st = offset >= 0 ? need_positional(f->cli) : ZQSD_OK;
  if (st == ZQSD_OK)
    st = write_cmd(f->cli, offset >= 0 ? ZQSD_CMD_PWRITE : ZQSD_CMD_WRITE, f->fd, nullptr, nullptr, 0, packed, plen, len, offset, true, &n);
  return sd_done(f->cli, st) == 0 ? n : -1;
}

int zqsd_cli_put(void* handle, const char* path, const char* name, const void* data, int len, int flags) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  if (cli_get_ctx(handle, &cli, &id) != 0 || !path || !name || (!data && len) || len < 0) return -1;
  int n = 0;
  const int st = write_cmd(cli, ZQSD_CMD_PUT, 0, path, name, flags, data, 0, len, -1, false, &n);
  return sd_done(cli, st);
}

// Jobs that run on the server next to the data: fills, hashing, byte
// counting and chained reads and writes, behind their version gates; and
// the per-file time-outs.
#define LOG_TAG "sdcli"
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

// Checks the handle's kind tag, so a directory handle or any other record passed as a file is
// refused with a log line instead of being read as a file.
bool valid_file(const zqsd_cli_file* f) {
  if (f && f->kind == ZQSD_KIND_FILE) return true;
  LOG_ERR("invalid handle\n");
  return false;
}

// A server call with a text argument whose output is a text: it must end
// within out (a report cut short would resume a job wrongly).
int text_call(zqsd_cli_file* f, int code, const char* arg, char* out, int osize) {
  zqsd_cli* cli = f->cli;
  const unsigned char* p = nullptr;
  int n = 0;
  // A null arg goes as an empty argument of length 0; every text argument in this file otherwise
  // goes with length -1.
  const int st = sd_srv_ioctl(cli, f->fd, code, arg, arg ? -1 : 0, osize, &p, &n);
  if (st != ZQSD_OK) return sd_done(cli, st);
  // A call without an out buffer only reports the status, and any reply text is dropped.
  if (!out) return sd_done(cli, ZQSD_OK);
  // The text ends at the first NUL or at the reply's end. For example, with osize 512 a 511-byte
  // text fits with its NUL, while a 512-byte text is refused below.
  const void* nul = n ? memchr(p, '\0', static_cast<size_t>(n)) : nullptr;
  const int text_len = nul ? static_cast<int>(static_cast<const unsigned char*>(nul) - p) : n;
  if (osize <= 0 || text_len >= osize) {
    ERRP_SET(cli->errp, VERR_INVALID_PARAMETER, "output of %d bytes does not fit %d", text_len + 1, osize);
    return -1;
  }
  // With lines set, line ends and tabs stay but control characters are dropped, so out may hold
  // fewer than text_len bytes.
  sd_srv_text(out, static_cast<size_t>(osize), reinterpret_cast<const char*>(p), static_cast<size_t>(text_len), true);
  return sd_done(cli, ZQSD_OK);
}

// Sends ms as decimal text through file control. A failure is logged as a warning and returned as
// -1 with the error record set.
int timeout_call(zqsd_cli_file* f, int code, int ms, const char* what) {
  if (!valid_file(f)) return -1;
  char arg[16];
  snprintf(arg, sizeof arg, "%d", ms);
  const int r = sd_done(f->cli, sd_file_ioctl(f->cli, f->fd, code, arg, -1));
  if (r != 0) LOG_WARN("warn: %s %s\n", what, errp_str(f->cli->errp));
  return r;
}

}  // namespace

int zqsd_cli_set_fd_read_timeout(zqsd_cli_file* f, int ms) {
  return timeout_call(f, ZQSD_FCTL_READ_TIMEOUT, ms, "set_read_timeout");
}
int zqsd_cli_set_fd_write_timeout(zqsd_cli_file* f, int ms) {
  return timeout_call(f, ZQSD_FCTL_WRITE_TIMEOUT, ms, "set_write_timeout");
}

// From 1.6.2, registers the fill value and buffer size for the file's id (in hex) ahead of
// zqsd_cli_pwritex. Below that version it returns 0 without calling the server.
int zqsd_cli_pwritex_init(zqsd_cli_file* f, unsigned value, unsigned bufsize) {
  if (!valid_file(f)) return -1;
  if (!sd_ver_ge(f->cli, "1.6.2")) return 0;  // older servers fill with command 50 and need no set-up
  char arg[64];
  snprintf(arg, sizeof arg, "%" PRIx64 "\t%u\t%u", f->fd, value, bufsize);
  return text_call(f, ZQSD_SRV_PWRITEX_INIT, arg, nullptr, 0);
}

int64_t zqsd_cli_pwritex(zqsd_cli_file* f, unsigned value, unsigned len, int64_t offset) {
  if (!valid_file(f)) return -1;
  zqsd_cli* cli = f->cli;
  if (sd_ver_gate(cli, "1.5.2", __func__) != 0) return -1;
  // The first fill of a windows server's file sets its write time-out.
  if (f->wto_pending) {
    // The result is not checked: a failing time-out only logs a warning. The flag is cleared
    // either way, so the set-up is tried once per handle.
    zqsd_cli_set_fd_write_timeout(f, cli->write_timeout);
    f->wto_pending = 0;
  }
  // From 1.6.2 the fill is a text call of offset and length, and the reply is a decimal count.
  // Older servers get the fill command with value as its mode, and the count is read from the
  // reply's len slot.
  if (sd_ver_ge(cli, "1.6.2")) {
    char arg[64], out[512];
    snprintf(arg, sizeof arg, "%" PRId64 "\t%u", offset, len);
    if (text_call(f, ZQSD_SRV_PWRITEX, arg, out, sizeof out) != 0) return -1;
    char* end = nullptr;
    const long long n = strtoll(out, &end, 10);
    // The count must be a number within 0..len. A reply such as "abc", or 4097 for a len of 4096,
    // becomes a data error.
    if (end == out || n < 0 || n > static_cast<long long>(len)) return sd_done(cli, ZQSD_DATA_ERROR);
    return n;
  }
  static const blobmsg_policy kPolicy[] = {SD_POLICY_HEAD, {"len", BLOBMSG_TYPE_INT32}};
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(f->fd)) ||
      !sd_add_i32(cli, "mode", static_cast<int32_t>(value)) || !sd_add_i32(cli, "len", static_cast<int32_t>(len)) ||
      !sd_add_i64(cli, "offset", offset))
    return sd_done(cli, ZQSD_MEM_ERROR);
  blob_attr* tb[std::size(kPolicy)];
  const int st = sd_call(cli, ZQSD_CMD_FILL, kPolicy, std::size(kPolicy), tb);
  if (sd_done(cli, st) != 0) return -1;
  // Slot 2 is "len", after the two head slots; it is read as signed.
  return static_cast<int32_t>(blobmsg_get_u32(tb[2]));
}

int zqsd_cli_hash_init(zqsd_cli_file* f, uint64_t mask, unsigned bs, unsigned pool, const char* report) {
  if (!valid_file(f)) return -1;
  if (sd_ver_gate(f->cli, "1.5.9", __func__) != 0) return -1;
  // Mask bits above the low ten (0x3FF) need 1.6.3, so a mask of 0x400 on a 1.5.9 server fails
  // this second gate.
  if ((mask & ~0x3FFull) && sd_ver_gate(f->cli, "1.6.3", __func__) != 0) return -1;
  const size_t rl = report ? strlen(report) : 0;
  // Reserves 64 bytes for the id, mask, sizes and tabs on top of the report text; resize then
  // trims the string to the length snprintf wrote.
  std::string arg(64 + rl, '\0');
  const int n = snprintf(arg.data(), arg.size(), "%" PRIx64 "\t%u\t%u\t%u\t%s", f->fd, static_cast<unsigned>(mask),
                         bs, pool, report ? report : "");
  arg.resize(static_cast<size_t>(n));
  return text_call(f, ZQSD_SRV_HASH_INIT, arg.c_str(), nullptr, 0);
}

int zqsd_cli_hash_cal(zqsd_cli_file* f, int64_t offset, unsigned len, char* out, int osize) {
  if (!valid_file(f)) return -1;
  char arg[64];
  snprintf(arg, sizeof arg, "%" PRId64 "\t%u", offset, len);
  return text_call(f, ZQSD_SRV_HASH_CAL, arg, out, osize);
}

int zqsd_cli_hash_get(zqsd_cli_file* f, unsigned algo, void* out, int osize) {
  // The digest is binary, so it is copied as it came instead of going through text_call.
  if (!valid_file(f) || !out || osize <= 0) return -1;
  char arg[16];
  snprintf(arg, sizeof arg, "%u", algo);
  const unsigned char* p = nullptr;
  int n = 0;
  const int st = sd_srv_ioctl(f->cli, f->fd, ZQSD_SRV_HASH_GET, arg, -1, osize, &p, &n);
  if (st != ZQSD_OK) return sd_done(f->cli, st);
  // A digest that does not fit is refused rather than cut.
  if (n > osize) {
    ERRP_SET(f->cli->errp, VERR_INVALID_PARAMETER, "digest of %d bytes does not fit %d", n, osize);
    return -1;
  }
  // An empty digest copies nothing and still succeeds.
  if (n) memcpy(out, p, static_cast<size_t>(n));
  return sd_done(f->cli, ZQSD_OK);
}

int zqsd_cli_hash_get2(zqsd_cli_file* f, char* out, int osize) {
  if (!valid_file(f)) return -1;
  if (sd_ver_gate(f->cli, "1.6.8", __func__) != 0) return -1;
  // With no out buffer the call ends after the version gate, without asking the server.
  if (!out) return 0;
  return text_call(f, ZQSD_SRV_HASH_GET2, nullptr, out, osize);
}

int zqsd_cli_hash_algo(zqsd_cli_file* f, uint64_t* mask) {
  if (!valid_file(f) || !mask) return -1;
  if (!sd_ver_ge(f->cli, "1.6.3")) {
    *mask = 0x3FF;  // everything but XXH3
    return 0;
  }
  char out[256];
  if (text_call(f, ZQSD_SRV_HASH_ALGO, nullptr, out, sizeof out) != 0) return -1;
  char* end = nullptr;
  // The reply is a hexadecimal mask. Text after the digits is ignored; only a reply with no
  // leading digits is a data error.
  const unsigned long long v = strtoull(out, &end, 16);
  if (end == out) return sd_done(f->cli, ZQSD_DATA_ERROR);
  *mask = v;
  return 0;
}

int zqsd_cli_bcount_init(zqsd_cli_file* f, int mode, unsigned bs, int pool, const char* counts) {
  if (!valid_file(f)) return -1;
  // Builds the same argument layout as hash_init, with counts in place of the report text.
  if (sd_ver_gate(f->cli, "1.6.2", __func__) != 0) return -1;
  const size_t cl = counts ? strlen(counts) : 0;
  std::string arg(64 + cl, '\0');
  const int n = snprintf(arg.data(), arg.size(), "%" PRIx64 "\t%d\t%u\t%d\t%s", f->fd, mode, bs, pool,
                         counts ? counts : "");
  arg.resize(static_cast<size_t>(n));
  return text_call(f, ZQSD_SRV_BCOUNT_INIT, arg.c_str(), nullptr, 0);
}

int zqsd_cli_bcount_cal(zqsd_cli_file* f, int64_t offset, unsigned len, char* out, int osize) {
  if (!valid_file(f)) return -1;
  char arg[64];
  snprintf(arg, sizeof arg, "%" PRId64 "\t%u", offset, len);
  return text_call(f, ZQSD_SRV_BCOUNT_CAL, arg, out, osize);
}

namespace {

int chain_call(zqsd_cli_file* f, int code, const void* req, int req_len, void* out, int osize) {
  // A zero osize is allowed; it then admits only an empty reply.
  if (!valid_file(f) || !req || req_len < 0 || !out || osize < 0) return -1;
  const unsigned char* p = nullptr;
  int n = 0;
  const int st = sd_srv_ioctl(f->cli, f->fd, code, req, req_len, osize, &p, &n);
  if (st != ZQSD_OK) return sd_done(f->cli, st);
  // More than was announced is the server's fault, never the caller's
  // memory.
  if (n > osize) return sd_done(f->cli, ZQSD_DATA_LEN_ERROR);
  if (n) memcpy(out, p, static_cast<size_t>(n));
  sd_done(f->cli, ZQSD_OK);
  // Unlike the other calls here, the result is the count of reply bytes copied, and sd_done has
  // already cleared the error record.
  return n;
}

}  // namespace

// The request bytes go to the server as they stand and the reply is copied raw, so both layouts
// are the caller's to know.
int zqsd_cli_cpread(zqsd_cli_file* f, const void* req, int req_len, void* out, int osize) {
  return chain_call(f, ZQSD_SRV_CPREAD, req, req_len, out, osize);
}
int zqsd_cli_cpwrite(zqsd_cli_file* f, const void* req, int req_len, void* out, int osize) {
  return chain_call(f, ZQSD_SRV_CPWRITE, req, req_len, out, osize);
}

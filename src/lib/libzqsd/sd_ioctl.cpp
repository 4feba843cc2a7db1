// The control entry of handles: local codes (device information, error
// class, status, times, lock) and file control calls for every other code;
// and the server control call with its two output forms.
#define LOG_TAG "sdcli"
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libzqsd/sd_priv.h"

int sd_dev_info(zqsd_cli* cli, uint64_t fd, zqsd_dev_info* rec);

namespace {

zqsd_cli_file* as_file(void* handle) {
  auto* f = static_cast<zqsd_cli_file*>(handle);
  return f && f->kind == ZQSD_KIND_FILE ? f : nullptr;
}

bool fits(const void* buf, int len, size_t need) { return buf && len >= 0 && static_cast<size_t>(len) >= need; }

}  // namespace

int zqsd_cli_ioctl(void* handle, int code, void* buf, int len) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  if (cli_get_ctx(handle, &cli, &id) != 0) return -1;
  switch (code) {
    case 0: {
      if (!fits(buf, len, sizeof(zqsd_dev_info))) return sd_done(cli, ZQSD_PATH_ERROR);
      zqsd_dev_info rec{};
      const int st = sd_dev_info(cli, id, &rec);
      if (st == ZQSD_OK) memcpy(buf, &rec, sizeof rec);
      return sd_done(cli, st);
    }
    case 1: {
      // The class of the server's last error, by the rules of the server's
      // system (the login told its type).
      if (fits(buf, len, sizeof(uint32_t))) {
        const auto cls = static_cast<uint32_t>(os_eno_2_err_class(cli->os_type, cli->last_errno));
        memcpy(buf, &cls, sizeof cls);
      }
      return cli->last_errno;
    }
    case 2:
      if (!as_file(handle) || !fits(buf, len, sizeof(zqsd_stat))) return -1;
      return zqsd_cli_fstat(as_file(handle), static_cast<zqsd_stat*>(buf));
    case 6:
      if (!as_file(handle) || !fits(buf, len, sizeof(zqsd_stat))) return -1;
      return zqsd_cli_set_times(as_file(handle), static_cast<const zqsd_stat*>(buf));
    case 7: {
      // int32 type, int64 offset, int64 length, packed as they stand.
      if (!as_file(handle) || !fits(buf, len, 20)) return -1;
      int32_t type;
      int64_t off, n;
      memcpy(&type, buf, 4);
      memcpy(&off, static_cast<char*>(buf) + 4, 8);
      memcpy(&n, static_cast<char*>(buf) + 12, 8);
      return zqsd_cli_lock(as_file(handle), type, off, n);
    }
    default:
      return sd_done(cli, sd_file_ioctl(cli, id, code, buf, len));
  }
}

int zqsd_cli_codec_id(zqsd_cli_file* f) { return f && f->kind == ZQSD_KIND_FILE ? f->cli->pack.id : -1; }

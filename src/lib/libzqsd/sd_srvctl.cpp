// The server control call's public forms, and the small calls of the
// session that ride on it.
#define LOG_TAG "sdcli"
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

// Makes server control calls for a handle resolved by cli_get_ctx. The reference form hands back
// the reply's pointer and length, and the copying form copies at most osize bytes of it. The
// read-only flag and the directory seek are built on these calls.
int zqsd_cli_srv_ioctl_ref(void* handle, int code, const void* data, int len, const void** out, int osize,
                           int* olen) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  if (cli_get_ctx(handle, &cli, &id) != 0) return -1;
  const unsigned char* p = nullptr;
  int n = 0;
  const int st = sd_srv_ioctl(cli, id, code, data, len, osize, &p, &n);
  if (st == ZQSD_OK) {
    if (out) *out = p;
    if (olen) *olen = n;
  }
  return sd_done(cli, st);
}

int zqsd_cli_srv_ioctl(void* handle, int code, const void* data, int len, void* out, int osize, int* olen) {
  const void* p = nullptr;
  int n = 0;
  if (zqsd_cli_srv_ioctl_ref(handle, code, data, len, &p, osize, &n) != 0) return -1;
  // Copies the smaller of n and osize, or nothing without out or when osize is not above zero: n
  // 10 with osize 4 copies 4.
  const int take = out ? (n < osize ? n : (osize > 0 ? osize : 0)) : 0;
  if (take) memcpy(out, p, static_cast<size_t>(take));
  if (olen) *olen = take;
  return 0;
}

int zqsd_cli_get_readonly_flag(zqsd_cli* cli) {
  if (!cli || !sd_ver_ge(cli, "1.6.1")) return 0;
  char text[4096] = "";
  int n = 0;
  if (zqsd_cli_srv_ioctl(cli, ZQSD_SRV_READONLY_INFO, nullptr, 0, text, sizeof text - 1, &n) != 0) return 0;
  // n is at most sizeof text - 1, so the terminator fits.
  text[n] = '\0';
  for (const char* line = text; line && *line;) {
    if (!strncmp(line, "allow_set_readonly=", 19)) {
      const char* v = line + 19;
      const size_t len = strcspn(v, "\r\n");
      // The result is 1 only when the value is exactly 0.
      return len == 1 && v[0] == '0';
    }
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return 0;
}

int zqsd_cli_seekdir(zqsd_cli_dir* d, uint64_t entry) {
  if (!d || d->kind != ZQSD_KIND_DIR) {
    LOG_ERR("invalid handle\n");
    return -1;
  }
  char arg[32];
  snprintf(arg, sizeof arg, "%llu", static_cast<unsigned long long>(entry));
  const int st = sd_srv_ioctl(d->cli, d->fd, ZQSD_SRV_SEEKDIR, arg, -1, 0, nullptr, nullptr);
  if (st == ZQSD_OK) {
    d->count = entry;
    // pos -1 makes the next readdir fetch a chunk from the new position.
    d->pos = -1;
  }
  return sd_done(d->cli, st);
}

// Remote listing set-up: the path, flags, a number and five texts go to
// the server in one escaped argument text.
#include "libzqsd/sd_priv.h"

int zqsd_cli_rdir_open(zqsd_cli* cli, const char* path, unsigned flags, int number, const char* const texts[5]) {
  zqsd_ctl_arg a[8] = {{0, path}, {flags, nullptr}, {static_cast<uint64_t>(static_cast<int64_t>(number)), nullptr}};
  for (int i = 0; i < 5; ++i) a[3 + i].s = texts && texts[i] ? texts[i] : "";
  return zqsd_cli_ctl_call(cli, ZQSD_CTL_SRV, 10120, a, 8, nullptr, 0);
}

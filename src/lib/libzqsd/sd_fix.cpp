// Resynchronisation of a session after a broken exchange: reconnecting,
// logging in again and asking the server's context for the lost reply are
// the session's; without them the exchange fails as it stands.
#define LOG_TAG "sdcli"
#include "liblog/log2.h"
#include "libzqsd/libzqsd.h"

int client_fix_last_error(zqsd_cli* cli, uint32_t* len) {
  (void)cli;
  (void)len;
  LOG_DBG("zqsd_cli_reconnect eno=%d erorr: %s\n", VERR_NOT_SUPPORTED, verr2str(VERR_NOT_SUPPORTED));
  return -1;
}

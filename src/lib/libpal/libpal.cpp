#include "libpal/libpal.h"

#include "liblog/log2.h"
#include "libpal/os/os_cwd.h"
#include "libpal/os/os_fd.h"
#include "libpal/vfile/zqfile.h"

namespace {
// Plain byte: start-up and exit run on the main thread only.
bool g_pl_started = false;
}  // namespace

// Only the steps of modules that exist so far are run; the others join as
// their modules land.
int pl_init() {
  LOG_VERB("==>\n");
  if (g_pl_started) return 0;
  g_pl_started = true;
  os_chdir_mt_init();
  os_fd_init();
  zqfile_init();
  return 0;
}

int pl_exit() {
  if (!g_pl_started) return 0;
  g_pl_started = false;
  os_chdir_mt_exit();
  zqfile_exit();
  os_fd_exit();
  return 0;
}

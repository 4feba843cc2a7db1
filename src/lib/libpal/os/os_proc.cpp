/*
 * Decodes a waitpid status into a single number, logging every end other than a normal exit, and
 * reports that detaching is unsupported by setting errno to ENOSYS.
 */
#include "libpal/os/os_proc.h"

#include <cerrno>

#include "liblog/log2.h"

int os_waitpid_status_2_eno(pid_t pid, int status, const char* label) {
  if (!label) label = "";
  // Worked cases: 0x0300 is a normal exit and gives 3; 0x0009, or 0x0089 with the core flag, lies
  // in 1..255 and gives signal 9; 0x137f ends in 0x7f, so it is a stop and gives 0x13.
  if ((status & 0x7f) == 0) return (status >> 8) & 0xff;
  if ((status & 0xffff) >= 1 && (status & 0xffff) <= 255) {
    LOG_ERR("[%s] pid=%d killed by the %d signal", label, static_cast<int>(pid), status & 0x7f);
    return status & 0x7f;
  }
  if ((status & 0xff) == 0x7f) {
    LOG_ERR("[%s] pid=%d stop by the %d signal", label, static_cast<int>(pid), (status >> 8) & 0xff);
    return (status >> 8) & 0xff;
  }
  LOG_ERR("[%s] pid=%d wait_ret status=0x%x", label, static_cast<int>(pid), status);
  return -1;
}

// Detaching is not available yet.
int os_daemonize() {
  errno = ENOSYS;
  LOG_ERR("daemon mode is not supported\n");
  return -1;
}

/*
 * Sets up process-wide signal handling that socket I/O relies on.
 */
#include "libpal/os/os_socket_env.h"

#include <signal.h>

int os_socket_init_env() { return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? 0 : 1; }

// Process set-up for sockets.
#pragma once

// Ignores SIGPIPE, so that a send on a connection the peer closed fails with
// EPIPE instead of ending the process. Returns 1, or 0 when that failed.
int os_socket_init_env();

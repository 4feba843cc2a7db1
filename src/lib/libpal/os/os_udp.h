// A connected datagram socket to a host and port, for one-way records.
#pragma once

#include <cstddef>

#include "libpal/os/os_socket.h"

// Resolves host and port and connects a (blocking) datagram socket to the
// first answer; the handle, or null (logged).
os_socket os_udp_open(const char* host, int port);
long os_udp_send(os_socket sock, const void* buf, size_t len);  // send()'s result
void os_udp_close(os_socket sock);

// The proxy handshakes on a connection that already reaches the proxy
// (inside libnet; the fuzz target drives them over a socket pair).
#pragma once

#include <cstdint>

#include "libnet/libnet.h"

// Asks the proxy for a tunnel to host:port by proxy->proto. 0, or -1 with
// errp filled; nc stays open either way.
int proxy_handshake(net_conn* nc, const proxy_info* proxy, const char* host, uint16_t port, errp_rec* errp);

// Helpers shared by the network layer's files.
#pragma once

#include <cerrno>

#include "libpal/comm/verr.h"
#include "libpal/os/os_assert.h"

// errno's verrno and text into the record.
#define NET_ERRP_ERRNO(errp, eno) ERRP_SET((errp), os_verr_get(eno), "%s", os_strerror_of(eno))

#include <cstddef>
#include <cstdint>

struct net_conn;
struct net_abort;

// The abort record (may be null) asks to give up: its flag, or its
// callback's answer for the time-out (sock_cli.cpp).
bool net_abort_asked(const net_abort* ab, int timeout_ms);

// What one connection kind does for net_read, net_write and net_close.
struct net_conn_ops {
  long (*read)(net_conn* nc, void* buf, size_t len);
  long (*write)(net_conn* nc, const void* buf, size_t len);
  int (*close)(net_conn* nc);
};
// The methods of a kind, or null for a type outside the kinds (net_kinds.cpp).
const net_conn_ops* net_conn_ops_of(int32_t type);

// The memory loopback object (net_inter.cpp).
long net_mem_read(net_conn* nc, void* buf, size_t len);
long net_mem_write(net_conn* nc, const void* buf, size_t len);
void net_mem_free(void* mem);
// Request size for a mean round trip in ms, or -1 for a negative mean.
int net_rtt_to_bs(double mean_ms);

// Helpers shared by the network layer's files.
#pragma once

#include <cerrno>

#include "libpal/comm/verr.h"
#include "libpal/os/os_assert.h"

// errno's verrno and text into the record.
#define NET_ERRP_ERRNO(errp, eno) ERRP_SET((errp), os_verr_get(eno), "%s", os_strerror_of(eno))

#include <cstddef>

struct net_conn;

// The memory loopback object (net_inter.cpp).
long net_mem_read(net_conn* nc, void* buf, size_t len);
long net_mem_write(net_conn* nc, const void* buf, size_t len);
void net_mem_free(void* mem);
// Request size for a mean round trip in ms, or -1 for a negative mean.
int net_rtt_to_bs(double mean_ms);

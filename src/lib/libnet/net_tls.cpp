// The TLS provider the layer above registers, and the TLS procedure hooks
// of the connections.
#define LOG_TAG "net"
#include <atomic>

#include "libnet/libnet.h"
#include "libpal/os/os_assert.h"

namespace {
// Read by whichever thread opens or closes a connection.
std::atomic<const net_tls_ops*> g_tls_ops{nullptr};

net_io_proc g_ssl_read_proc = nullptr;
net_io_proc g_ssl_write_proc = nullptr;
}  // namespace

void net_set_tls_ops(const net_tls_ops* ops) { g_tls_ops.store(ops); }

const net_tls_ops* net_get_tls_ops() { return g_tls_ops.load(); }

void net_set_ssl_proc(net_conn* nc, net_io_proc read_proc, net_io_proc write_proc) {
  CHK_ASSERT(nc);
  nc->read_proc = read_proc;
  nc->write_proc = write_proc;
}

void net_set_global_ssl_proc(net_io_proc read_proc, net_io_proc write_proc) {
  g_ssl_read_proc = read_proc;
  g_ssl_write_proc = write_proc;
}

long net_ssl_read_proc(net_conn* nc, void* buf, size_t len) {
  if (nc->read_proc) return nc->read_proc(nc, buf, len);
  OS_ASSERT(g_ssl_read_proc != nullptr);
  return g_ssl_read_proc(nc, buf, len);
}

long net_ssl_write_proc(net_conn* nc, void* buf, size_t len) {
  if (nc->write_proc) return nc->write_proc(nc, buf, len);
  OS_ASSERT(g_ssl_write_proc != nullptr);
  return g_ssl_write_proc(nc, buf, len);
}

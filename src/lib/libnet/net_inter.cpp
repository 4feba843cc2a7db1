// The memory loopback connection and the round-trip probe that sizes
// requests.
#define LOG_TAG "net"
#include <cstring>
#include <new>

#include "libnet/libnet.h"
#include "libnet/net_priv.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_assert.h"

namespace {
// A loopback: what the connection writes, the same connection reads back, starting at rpos.
struct net_mem {
  mem_buf buf;
  size_t rpos;
  size_t wcount;  // bytes written since the last read
};
}  // namespace

void* net_mem_new() {
  auto* m = new (std::nothrow) net_mem{};
  if (!m) return nullptr;
  if (mem_buf_init(&m->buf, 4096) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void net_mem_free(void* mem) {
  auto* m = static_cast<net_mem*>(mem);
  if (!m) return;
  mem_buf_exit(&m->buf);
  delete m;
}

// Copies min(len, unread) bytes and advances rpos; an empty buffer gives 0, not -1. For example,
// 10 written, a read of 4 gives 4, and a read of 10 then gives 6.
long net_mem_read(net_conn* nc, void* buf, size_t len) {
  auto* m = static_cast<net_mem*>(nc->object);
  CHK_ASSERT(m && (buf || !len), -1);
  const size_t avail = m->buf.len - m->rpos;
  m->wcount = 0;
  const size_t n = len < avail ? len : avail;
  if (n) memcpy(buf, m->buf.data + m->rpos, n);
  m->rpos += n;
  return static_cast<long>(n);
}

long net_mem_write(net_conn* nc, const void* buf, size_t len) {
  auto* m = static_cast<net_mem*>(nc->object);
  CHK_ASSERT(m && buf, -1);
  // A write after a read starts a fresh exchange: what was not read is
  // dropped.
  if (m->rpos != 0) {
    // After 10 bytes are written and 4 read, a write of 3 leaves only those 3 bytes, read from
    // offset 0.
    mem_buf_clear(&m->buf);
    m->rpos = 0;
  }
  if (mem_buf_append(&m->buf, buf, len) != 0) return -1;
  m->wcount += len;
  return static_cast<long>(len);
}

// Only the ping calls are timed, not the 100 ms pauses between them. The first failing ping ends
// the probe with -1.
int net_measure_rtt_bs(int (*ping)(void* arg), void* arg, double* rtt_ms) {
  CHK_ASSERT(ping, -1);
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) {
    const uint64_t t0 = os_time_ms();
    if (ping(arg) < 0) return -1;
    sum += static_cast<double>(os_time_ms() - t0);
    if (i < 2) os_msleep(100);
  }
  const double mean = sum / 3.0;
  if (rtt_ms) *rtt_ms = mean;
  return net_rtt_to_bs(mean);
}

// The bounds are inclusive upward: exactly 2.0 ms gives 64 KiB, exactly 100.0 ms still 64 KiB, and
// a negative mean gives -1.
int net_rtt_to_bs(double mean_ms) {
  if (mean_ms < 0) return -1;
  if (mean_ms < 2.0) return 2 * 1024 * 1024;
  if (mean_ms <= 100.0) return 64 * 1024;
  return 16 * 1024;
}

// The TCP connect and the socket read and write loops: time-outs, stop
// requests, abort records and the peer's close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "lib/libnet/net_peer.h"
#include "lib/libnet/net_ports.h"
#include "libnet/libnet.h"
#include "support/test_util.h"

namespace {
using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// A time-out ends no earlier than promised; a request made at `asked` is
// honoured no earlier than asked. The upper bounds only tell a fault from a
// loaded machine: a wait deaf to its time-out takes the kernel's own (over
// a minute for a connect) or for ever, one deaf to a stop or an abort the
// whole minute of the time-out the tests give it; a tenth of that is far
// above what a busy machine adds.
constexpr long long kMarginMs = 6000;
#define EXPECT_TIMEOUT_BOUND(ms, limit) \
  do {                                  \
    EXPECT_GE((ms), (limit) - 2);       \
    EXPECT_LE((ms), (limit) + kMarginMs); \
  } while (0)
#define EXPECT_HONOURED_WITHIN(ms, asked, slice) \
  do {                                           \
    EXPECT_GE((ms), (asked));                    \
    EXPECT_LE((ms), (asked) + (slice) + kMarginMs); \
  } while (0)

net_conn_param param_ms(int ms) {
  net_conn_param p{};
  p.connect_timeout = ms;
  return p;
}

TEST(SockConnect, SilentPeerTimesOut) {
  silent_listener l;
  net_conn_param p = param_ms(1000);
  errp_rec e{};
  const auto t0 = clock_type::now();
  os_socket s = sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(l.peer.port()), &p, &e);
  EXPECT_TIMEOUT_BOUND(ms_since(t0), 1000);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(e.verrno, VERR_TIMEOUT);
  EXPECT_STREQ(errp_str(&e), "connection timeout");
}

TEST(SockConnect, AbortFlagAndCallbackEndTheConnect) {
  silent_listener l;
  {
    net_abort ab{};
    net_conn_param p = param_ms(60000);
    p.abort = &ab;
    const auto t0 = clock_type::now();  // before the thread: it cannot abort earlier
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ab.abort.store(1);
    });
    errp_rec e{};
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(l.peer.port()), &p, &e), nullptr);
    t.join();
    EXPECT_EQ(e.verrno, VERR_CANCELLED);
    EXPECT_STREQ(errp_str(&e), "connection aborted");
    EXPECT_HONOURED_WITHIN(ms_since(t0), 100, 200);
  }
  {
    struct ask {
      int calls = 0;
      int seen_timeout = 0;
    } a;
    net_abort ab{};
    ab.user = &a;
    ab.cb = [](void* user, int timeout_ms) {
      auto* x = static_cast<ask*>(user);
      x->seen_timeout = timeout_ms;
      return ++x->calls >= 2 ? 1 : 0;
    };
    net_conn_param p = param_ms(60000);
    p.abort = &ab;
    errp_rec e{};
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(l.peer.port()), &p, &e), nullptr);
    EXPECT_EQ(e.verrno, VERR_CANCELLED);
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(a.seen_timeout, 60000);
  }
}

TEST(SockConnect, RefusedPort) {
  closed_port cp;
  net_conn_param p = param_ms(5000);
  errp_rec e{};
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(cp.port), &p, &e), nullptr);
  EXPECT_EQ(e.verrno, VERR_CONN_REFUSED);
  EXPECT_STREQ(errp_str(&e), "connection refused");
}

TEST(SockConnect, BlockingConnectWaitsForTheOutcome) {
  // A refused connect must not be taken for a connection that is still
  // being made.
  closed_port cp;
  net_conn_param p = param_ms(5000);
  p.block = 1;
  errp_rec e{};
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(cp.port), &p, &e), nullptr);
  EXPECT_EQ(e.verrno, VERR_CONN_REFUSED);

  net_peer peer([](int fd) { net_peer::write_n(fd, "hi", 2); });
  errp_rec e2{};
  os_socket s = sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(peer.port()), &p, &e2);
  ASSERT_NE(s, nullptr) << errp_str(&e2);
  int blocking = -1;
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&blocking)), 1);
  EXPECT_EQ(blocking, 0);
  char buf[2];
  EXPECT_EQ(os_socket_recv_all(s, buf, 2), 1);
  sock_close(s);
}

TEST(SockConnect, EmptyHostDoesNotResolve) {
  net_conn_param p = param_ms(1000);
  errp_rec e{};
  EXPECT_EQ(sock_tcp_connect("", 80, &p, &e), nullptr);
  EXPECT_EQ(e.verrno, VERR_INVALID_PARAMETER);
  EXPECT_STREQ(errp_str(&e), "addrinfo_addr  failed");
}

struct open_conn {
  net_conn nc{};
  explicit open_conn(const net_peer& peer, int timeout_ms) {
    nc.timeout = timeout_ms;
    errp_rec e{};
    EXPECT_EQ(net_open3(&nc, peer.url().c_str(), nullptr, &e), 0) << errp_str(&e);
  }
  ~open_conn() { net_close(&nc); }
};

TEST(SockIo, PeerCloseGivesShortCountThenDroppedConnection) {
  net_peer peer([](int fd) { net_peer::write_n(fd, "0123456789", 10); });
  open_conn c(peer, 5000);
  char buf[16];
  EXPECT_EQ(net_read(&c.nc, buf, 16), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(c.nc.closed, 1);
  EXPECT_EQ(net_read(&c.nc, buf, 16), -1);
  EXPECT_EQ(c.nc.err.verrno, VERR_NET_RESET);
  EXPECT_STREQ(net_err_str(&c.nc), "Network dropped connection on reset.");
  EXPECT_EQ(net_write(&c.nc, "x", 1), -1);
  net_reset(&c.nc);
  EXPECT_EQ(c.nc.closed, 0);
}

TEST(SockIo, SilentPeerReadTimesOut) {
  net_peer peer([](int fd) { net_peer::wait_eof(fd, kHangMs); });
  open_conn c(peer, 1000);
  char buf[8];
  const auto t0 = clock_type::now();
  EXPECT_EQ(net_read(&c.nc, buf, 8), 0);
  EXPECT_TIMEOUT_BOUND(ms_since(t0), 1000);
  EXPECT_EQ(c.nc.err.verrno, VERR_TIMEOUT);
  EXPECT_STREQ(net_err_str(&c.nc), "Timeout.");
}

TEST(SockIo, PartialDataBeforeTimeoutIsCounted) {
  net_peer peer([](int fd) {
    net_peer::write_n(fd, "abc", 3);
    net_peer::wait_eof(fd, kHangMs);
  });
  open_conn c(peer, 300);
  char buf[8];
  EXPECT_EQ(net_read(&c.nc, buf, 8), 3);
  EXPECT_EQ(c.nc.err.verrno, VERR_TIMEOUT);
  EXPECT_EQ(c.nc.closed, 0);
}

TEST(SockIo, StopRequestEndsBlockedRead) {
  net_peer peer([](int fd) { net_peer::wait_eof(fd, kHangMs); });
  open_conn c(peer, 60000);
  const auto t0 = clock_type::now();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.nc.stop = 1;
  });
  char buf[8];
  EXPECT_EQ(net_read(&c.nc, buf, 8), -1);
  const long long ms = ms_since(t0);
  t.join();
  EXPECT_EQ(c.nc.err.verrno, VERR_OP_CANCELLED);
  EXPECT_HONOURED_WITHIN(ms, 100, 300);
}

TEST(SockIo, AbortRecordEndsBlockedRead) {
  net_peer peer([](int fd) { net_peer::wait_eof(fd, kHangMs); });
  net_abort ab{};
  ab.cb = [](void*, int) { return 1; };
  net_conn nc{};
  nc.timeout = 60000;
  errp_rec e{};
  ASSERT_EQ(net_open3(&nc, peer.url().c_str(), nullptr, &e), 0);
  nc.abort = &ab;
  char buf[8];
  EXPECT_EQ(net_read(&nc, buf, 8), -1);
  EXPECT_EQ(nc.err.verrno, VERR_OP_CANCELLED);
  // The flag, set from another thread, is seen within one read slice.
  ab.cb = nullptr;
  const auto t0 = clock_type::now();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ab.abort.store(1);
  });
  EXPECT_EQ(net_read(&nc, buf, 8), -1);
  const long long ms = ms_since(t0);
  t.join();
  EXPECT_EQ(nc.err.verrno, VERR_OP_CANCELLED);
  EXPECT_HONOURED_WITHIN(ms, 100, 300);
  net_close(&nc);
}

TEST(SockIo, WriteToPeerThatStopsReadingTimesOutOrStops) {
  // The peer reads nothing and holds each connection until the test ends:
  // a close would reset the connection under a write still waiting. (The
  // client's end of stream never reaches it, behind the unsent data.)
  std::atomic<bool> done{false};
  net_peer peer([&done](int) { wait_until([&done] { return done.load(); }); }, 2);
  struct at_end {
    std::atomic<bool>& done;
    ~at_end() { done = true; }
  } release{done};
  const size_t big = 64 << 20;
  std::string data(big, 'z');
  {
    open_conn c(peer, 1000);
    const auto t0 = clock_type::now();
    const long n = net_write(&c.nc, data.data(), data.size());
    EXPECT_TIMEOUT_BOUND(ms_since(t0), 1000);
    EXPECT_GE(n, 0);
    EXPECT_LT(static_cast<size_t>(n), big);
    EXPECT_EQ(c.nc.err.verrno, VERR_TIMEOUT);
  }
  {
    open_conn c(peer, 60000);
    const auto t0 = clock_type::now();
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.nc.stop = 1;
    });
    EXPECT_EQ(net_write(&c.nc, data.data(), data.size()), -1);
    const long long ms = ms_since(t0);
    t.join();
    EXPECT_EQ(c.nc.err.verrno, VERR_OP_CANCELLED);
    EXPECT_HONOURED_WITHIN(ms, 200, 500);
  }
}
}  // namespace

namespace {
TEST(SockConnect, OpenMsSetsTheConnectTimeout) {
  silent_listener l;
  net_conn nc{};
  const auto t0 = clock_type::now();
  EXPECT_EQ(net_open_ms(&nc, l.peer.url().c_str(), 1000), -1);
  EXPECT_TIMEOUT_BOUND(ms_since(t0), 1000);
  EXPECT_EQ(nc.err.verrno, VERR_TIMEOUT);
  EXPECT_STREQ(net_err_str(&nc), "connection timeout");
  EXPECT_EQ(nc.object, nullptr);
}
}  // namespace

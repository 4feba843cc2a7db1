// Named-pipe connections: a server and a client of one pipe pair talk
// through net_read and net_write, with the connection's time-out and stop
// flag honoured while reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "libnet/libnet.h"
#include "libpal/os/os_proc_pipe.h"
#include "support/test_util.h"

namespace {
using clock_type = std::chrono::steady_clock;
constexpr int kMinuteMs = 60000;

long long ms_since(clock_type::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

TEST(NetPipe, ServerAndClientKinds) {
  const std::string name = "zq_net_pipe_" + std::to_string(getpid());
  os_name_pipe_srv* srv = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(srv, nullptr);
  int connected = -1;
  std::thread t([&] { connected = os_name_pipe_srv_wait_connect(srv); });
  os_name_pipe_cli* cli = os_name_pipe_cli_open(name.c_str());
  t.join();
  ASSERT_NE(cli, nullptr);
  ASSERT_EQ(connected, 0);

  net_conn s{}, c{};
  s.type = NET_PIPE_SRV_TYPE;
  s.object = srv;
  s.timeout = kHangMs;
  c.type = NET_PIPE_CLI_TYPE;
  c.object = cli;
  c.timeout = kHangMs;

  EXPECT_EQ(net_write(&c, "hello", 5), 5);
  char buf[64] = {};
  EXPECT_EQ(net_read(&s, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  const std::string big(200000, 'x');  // more than a pipe holds at once
  std::thread w([&] { EXPECT_EQ(net_write(&s, big.data(), big.size()), static_cast<long>(big.size())); });
  std::string got;
  for (int i = 0; i < 10000 && got.size() < big.size(); ++i) {
    char chunk[65536];
    const long n = net_read(&c, chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    got.append(chunk, static_cast<size_t>(n));
  }
  w.join();
  EXPECT_EQ(got, big);

  // Silence: the read ends after the connection's time-out with nothing
  // (a read deaf to it would wait for ever).
  s.timeout = 400;
  auto t0 = clock_type::now();
  EXPECT_EQ(net_read(&s, buf, sizeof buf), 0);
  EXPECT_GE(ms_since(t0), 398);  // the layer's clock counts whole milliseconds
  EXPECT_LT(ms_since(t0), kHangMs);
  EXPECT_EQ(s.err.verrno, VERR_TIMEOUT);

  // A stop from another thread ends a long read within one slice; a read
  // deaf to it would wait for the whole minute of its time-out. The clock
  // starts before the thread, so the stop cannot come before it.
  s.timeout = kMinuteMs;
  t0 = clock_type::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.stop = 1;
  });
  EXPECT_EQ(net_read(&s, buf, sizeof buf), -1);
  const long long stopped = ms_since(t0);
  stopper.join();
  EXPECT_GE(stopped, 200);
  EXPECT_LT(stopped, kMinuteMs / 10);
  EXPECT_EQ(s.err.verrno, VERR_OP_CANCELLED);
  net_reset(&s);

  // The pipes belong to their opener: closing the connections leaves them.
  EXPECT_EQ(net_close(&c), 0);
  EXPECT_EQ(net_close(&s), 0);
  os_name_pipe_cli_close(cli);
  // The client is gone: the server's read sees the end at once, not at the
  // end of its minute-long time-out.
  t0 = clock_type::now();
  EXPECT_EQ(net_read(&s, buf, sizeof buf), 0);
  EXPECT_LT(ms_since(t0), kMinuteMs / 10);
  os_name_pipe_srv_close(srv);
  const std::string dir = os_name_pipe_dir();
  unlink((dir + "/" + name + "_0").c_str());
  unlink((dir + "/" + name + "_1").c_str());
}
}  // namespace

// Opening connections from URLs, the memory loopback, and plain TCP
// exchanges with a loopback peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/libnet/net_peer.h"
#include "libnet/libnet.h"
#include "libnet/net_priv.h"
#include "liblog/log2.h"
#include "support/test_util.h"

namespace {
struct conn {
  net_conn nc{};
  ~conn() { net_close(&nc); }
};

TEST(NetOpen, MemoryLoopbackAlternatesWriterAndReader) {
  conn c;
  errp_rec e{};
  ASSERT_EQ(net_open3(&c.nc, "net://mem", nullptr, &e), 0);
  EXPECT_EQ(c.nc.type, NET_MEM_TYPE);
  EXPECT_EQ(net_write(&c.nc, "hello ", 6), 6);
  EXPECT_EQ(net_write(&c.nc, "world", 5), 5);
  char buf[32] = {};
  EXPECT_EQ(net_read(&c.nc, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "hell");
  // A write after a partial read drops the unread rest.
  EXPECT_EQ(net_write(&c.nc, "XY", 2), 2);
  EXPECT_EQ(net_read(&c.nc, buf, sizeof(buf)), 2);
  EXPECT_EQ(std::string(buf, 2), "XY");
  EXPECT_EQ(net_read(&c.nc, buf, sizeof(buf)), 0);
  EXPECT_EQ(net_write(&c.nc, nullptr, 0), 0);
}

TEST(NetOpen, RefusedUrls) {
  struct row {
    const char* url;
    int verrno;
    const char* msg;
  } rows[] = {
      {"ftp://127.0.0.1:21/x", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"tcp://127.0.0.1/", VERR_INVALID_PARAMETER, "needs to specify the port"},
      {"tcp://127.0.0.1:99999/", VERR_INVALID_PARAMETER, "url syntax error"},
  };
  for (const auto& r : rows) {
    conn c;
    errp_rec e{};
    EXPECT_EQ(net_open3(&c.nc, r.url, nullptr, &e), -1) << r.url;
    EXPECT_EQ(e.verrno, r.verrno) << r.url;
    EXPECT_STREQ(errp_str(&e), r.msg) << r.url;
    EXPECT_EQ(c.nc.object, nullptr);
  }
}

TEST(NetOpen, ProxyNamesAreNotTakenForDirect) {
  conn c;
  errp_rec e{};
  EXPECT_LT(net_open3(&c.nc, "tcp://127.0.0.1:9/?proxy=corp", nullptr, &e), 0);
  EXPECT_NE(e.verrno, 0);
  EXPECT_EQ(c.nc.object, nullptr);
}

TEST(NetOpen, TcpEchoRoundTrip) {
  net_peer peer([](int fd) {
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      const ssize_t r = recv(fd, buf, sizeof(buf), 0);
      if (r <= 0 || !net_peer::write_n(fd, buf, static_cast<size_t>(r))) return;
    }
  });
  conn c;
  ASSERT_EQ(net_open_ms(&c.nc, (peer.url("zqp") + "/?read_timeout=5").c_str(), 2000), 0) << net_err_str(&c.nc);
  EXPECT_EQ(c.nc.type, NET_TCP_TYPE);
  EXPECT_EQ(c.nc.timeout, 5000);
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  // The peer echoes what it gets; write in pieces so neither side's buffer
  // fills while the other waits.
  std::string back(data.size(), '\0');
  for (size_t off = 0; off < data.size(); off += 20000) {
    ASSERT_EQ(net_write(&c.nc, data.data() + off, 20000), 20000);
    ASSERT_EQ(net_read(&c.nc, back.data() + off, 20000), 20000) << net_err_str(&c.nc);
  }
  EXPECT_EQ(back, data);
}

TEST(NetOpen, ReadTimeoutDefaultsAndLimits) {
  net_peer peer([](int) {}, 3);
  struct row {
    const char* query;
    int want_ms;
  } rows[] = {{"", 15000}, {"/?read_timeout=2", 2000}, {"/?read_timeout=601", 15000}, {"/?read_timeout=0", 15000}};
  for (const auto& r : rows) {
    conn c;
    errp_rec e{};
    ASSERT_EQ(net_open3(&c.nc, (peer.url() + r.query).c_str(), nullptr, &e), 0) << errp_str(&e);
    EXPECT_EQ(c.nc.timeout, r.want_ms) << r.query;
  }
}

TEST(NetRtt, SizesFromMeanRoundTrip) {
  struct row {
    double mean;
    int bs;
  } rows[] = {{(1 + 2 + 2) / 3.0, 2097152}, {0.0, 2097152}, {2.0, 65536},
              {100.0, 65536},               {100.1, 16384}, {-1.0, -1}};
  for (const auto& r : rows) EXPECT_EQ(net_rtt_to_bs(r.mean), r.bs) << r.mean;
}

TEST(NetRtt, ProbeCallsPingThriceAndStopsOnFailure) {
  int calls = 0;
  auto ok = [](void* arg) {
    ++*static_cast<int*>(arg);
    return 0;
  };
  double mean = -1;
  EXPECT_GT(net_measure_rtt_bs(ok, &calls, &mean), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_GE(mean, 0.0);
  calls = 0;
  auto bad = [](void* arg) { return ++*static_cast<int*>(arg) == 2 ? -1 : 0; };
  EXPECT_EQ(net_measure_rtt_bs(bad, &calls, nullptr), -1);
  EXPECT_EQ(calls, 2);
}
}  // namespace

namespace {
TEST(NetKinds, DescriptorAndUnknownKinds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  net_conn w{}, r{};
  w.type = r.type = NET_FD_TYPE;
  w.object = os_socket_from_fd(fds[1]);
  r.object = os_socket_from_fd(fds[0]);
  r.timeout = 100;
  EXPECT_EQ(net_write(&w, "pipe!", 5), 5);
  char buf[8];
  EXPECT_EQ(net_read(&r, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "pipe!");
  EXPECT_EQ(net_read(&r, buf, 5), 0);  // time-out
  // The descriptor belongs to whoever made the connection.
  EXPECT_EQ(net_close(&w), -1);
  close(fds[0]);
  close(fds[1]);
  net_conn bad{};
  bad.type = 9;
  EXPECT_EQ(net_read(&bad, buf, 1), -1);
  EXPECT_EQ(net_write(&bad, buf, 1), -1);
  EXPECT_EQ(net_close(&bad), -1);
}

TEST(NetOpen, LogLinesHideThePassword) {
  const int level = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_VERB);
  stderr_capture cap;
  net_conn nc{};
  errp_rec e{};
  EXPECT_EQ(net_open3(&nc, "tcp://alice:s3cretpw@127.0.0.1/", nullptr, &e), -1);
  EXPECT_EQ(net_open3(&nc, "tcp://alice:s3cretpw@127.0.0.1:1/?connect_timeout=1", nullptr, &e), -1);
  const std::string text = cap.text();
  log2_set_level(nullptr, level);
  EXPECT_NE(text.find("needs to specify the port"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cretpw"), std::string::npos) << text;
}
}  // namespace

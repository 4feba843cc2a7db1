// TLS connections against stunnel4 with certificates made by openssl: the
// good certificate works, and a wrong host name, an unknown CA and a
// certificate not meant for servers are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/libnet/net_peer.h"
#include "liblog/log2.h"
#include "lib/libssl/tls_fixture.h"
#include "libnet/libnet.h"
#include "libssl/libssl.h"

namespace {
// A peer that drops the connection in the middle of the handshake, the same
// way every time: it takes the client's hello whole (a TLS record: a 5-byte
// header with its length), then closes. Nothing is left unread, so the close
// is an orderly end of stream; a close with the hello still unread would be
// a reset or an end, as the scheduler happened to order the two sides.
void close_after_client_hello(int fd) {
  unsigned char head[5];
  if (!net_peer::read_n(fd, head, sizeof head)) return;
  std::string body((static_cast<size_t>(head[3]) << 8) | head[4], '\0');
  net_peer::read_n(fd, body.data(), body.size());
}

class TlsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl_net_register();
    certs_ = new tls_certs;
    certs_->make_server("good", "ca", "DNS:localhost");
    certs_->make_server("otherhost", "ca", "DNS:other.example");
    certs_->make_server("unknownca", "otherca", "DNS:localhost");
    certs_->make_server("clientonly", "ca", "DNS:localhost", "clientAuth");
  }
  static void TearDownTestSuite() {
    libssl_exit();
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { setenv("ZQ_CA_FILE", certs_->path("ca.crt").c_str(), 1); }
  void TearDown() override { unsetenv("ZQ_CA_FILE"); }

  static int open(net_conn* nc, const std::string& url, errp_rec* e) {
    nc->timeout = kHangMs;
    return net_open3(nc, url.c_str(), nullptr, e);
  }
  static tls_certs* certs_;
};
tls_certs* TlsClient::certs_ = nullptr;

TEST_F(TlsClient, CaFileSetting) {
  EXPECT_EQ(std::string(ssl_ca_file()), certs_->path("ca.crt"));
  setenv("ZQ_CA_FILE", "", 1);
  EXPECT_STREQ(ssl_ca_file(), "/etc/ssl/certs/ca-certificates.crt");
  unsetenv("ZQ_CA_FILE");
  EXPECT_STREQ(ssl_ca_file(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST_F(TlsClient, GoodCertificateEchoes) {
  stunnel_peer st(*certs_, "good");
  ASSERT_TRUE(st.ready());
  for (const char* proto : {"zqps", "tcps"}) {
    net_conn nc{};
    errp_rec e{};
    ASSERT_EQ(open(&nc, std::string(proto) + "://localhost:" + std::to_string(st.port()) + "/", &e), 0)
        << errp_str(&e);
    ASSERT_NE(nc.ssl, nullptr);
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    std::string back(data.size(), '\0');
    for (size_t off = 0; off < data.size(); off += 10000) {
      ASSERT_EQ(net_write(&nc, data.data() + off, 10000), 10000);
      ASSERT_EQ(net_read(&nc, back.data() + off, 10000), 10000) << net_err_str(&nc);
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_EQ(nc.ssl, nullptr);
    EXPECT_EQ(nc.object, nullptr);
  }
}

TEST_F(TlsClient, TlsIsOnlyWhatTheRegistrationTurnsOn) {
  stunnel_peer st(*certs_, "good");
  ASSERT_TRUE(st.ready());
  const std::string url = "zqps://localhost:" + std::to_string(st.port()) + "/";
  net_set_tls_ops(nullptr);
  net_conn nc{};
  errp_rec e{};
  EXPECT_EQ(open(&nc, url, &e), -1);
  EXPECT_EQ(e.verrno, VERR_NOT_SUPPORTED);
  EXPECT_STREQ(errp_str(&e), "ssl connection failed: no TLS provider is registered");
  EXPECT_EQ(nc.object, nullptr);
  EXPECT_EQ(ssl_net_register(), 0);
  ASSERT_NE(net_get_tls_ops(), nullptr);
  ASSERT_EQ(open(&nc, url, &e), 0) << errp_str(&e);
  EXPECT_NE(nc.ssl, nullptr);
  EXPECT_EQ(net_write(&nc, "ping", 4), 4);
  char buf[4];
  EXPECT_EQ(net_read(&nc, buf, 4), 4);
  EXPECT_EQ(net_close(&nc), 0);
}

TEST_F(TlsClient, BadPeersAreRefused) {
  struct row {
    const char* cert;
    const char* host;
    const char* why;
  } rows[] = {
      {"otherhost", "localhost", "(CN) does not match"},
      {"good", "127.0.0.1", "(CN) does not match"},
      {"unknownca", "localhost", "not correctly signed"},
      {"clientonly", "localhost", "extendedKeyUsage"},
  };
  for (const auto& r : rows) {
    stunnel_peer st(*certs_, r.cert);
    ASSERT_TRUE(st.ready()) << r.cert;
    net_conn nc{};
    errp_rec e{};
    EXPECT_EQ(open(&nc, std::string("zqps://") + r.host + ":" + std::to_string(st.port()) + "/", &e), -1) << r.cert;
    EXPECT_EQ(e.verrno, VERR_GENERAL_FAILURE) << r.cert;
    const std::string msg = errp_str(&e);
    EXPECT_EQ(msg.rfind("ssl connection failed", 0), 0u) << msg;
    EXPECT_NE(msg.find(r.why), std::string::npos) << r.cert << ": " << msg;
    EXPECT_EQ(nc.object, nullptr);
    EXPECT_EQ(nc.ssl, nullptr);
  }
}

TEST_F(TlsClient, MissingCaFileFailsWithoutFallingBack) {
  stunnel_peer st(*certs_, "good");
  ASSERT_TRUE(st.ready());
  for (const std::string& ca : {certs_->path("absent.crt"), certs_->path("good.ext")}) {
    setenv("ZQ_CA_FILE", ca.c_str(), 1);
    net_conn nc{};
    errp_rec e{};
    EXPECT_EQ(open(&nc, "zqps://localhost:" + std::to_string(st.port()) + "/", &e), -1);
    const std::string msg = errp_str(&e);
    EXPECT_NE(msg.find("ssl connection failed"), std::string::npos) << msg;
    EXPECT_NE(msg.find("CA file [" + ca + "]"), std::string::npos) << msg;
  }
  // The right file again: the chain is reloaded.
  setenv("ZQ_CA_FILE", certs_->path("ca.crt").c_str(), 1);
  net_conn nc{};
  errp_rec e{};
  EXPECT_EQ(open(&nc, "zqps://localhost:" + std::to_string(st.port()) + "/", &e), 0) << errp_str(&e);
  net_close(&nc);
}

TEST_F(TlsClient, GlobalConfigurationIsRemadeAfterExit) {
  stunnel_peer st(*certs_, "good");
  ASSERT_TRUE(st.ready());
  for (int i = 0; i < 2; ++i) {
    net_conn nc{};
    errp_rec e{};
    EXPECT_EQ(open(&nc, "zqps://localhost:" + std::to_string(st.port()) + "/", &e), 0) << errp_str(&e);
    EXPECT_EQ(net_write(&nc, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(net_read(&nc, buf, 4), 4);
    net_close(&nc);
    libssl_exit();
  }
}

TEST_F(TlsClient, PeerClosingDuringHandshakeIsRetriedOnce) {
  std::atomic<int> accepted{0};
  net_peer peer(
      [&](int fd) {
        ++accepted;
        close_after_client_hello(fd);
      },
      3);
  net_conn nc{};
  errp_rec e{};
  EXPECT_EQ(open(&nc, "zqps://127.0.0.1:" + std::to_string(peer.port()) + "/", &e), -1);
  EXPECT_EQ(e.verrno, VERR_GENERAL_FAILURE);
  EXPECT_EQ(std::string(errp_str(&e)).rfind("ssl connection failed", 0), 0u) << errp_str(&e);
  // The second connection was made before the open returned; the peer's
  // thread counts it on its own time.
  EXPECT_TRUE(wait_until([&] { return accepted.load() >= 2; }));
  EXPECT_EQ(accepted, 2);
}

TEST_F(TlsClient, HandshakeEofReportsRetryCode) {
  net_peer peer(close_after_client_hello, 1);
  net_conn nc{};
  nc.timeout = kHangMs;
  net_conn_param p{};
  p.connect_timeout = kHangMs;
  errp_rec e{};
  nc.object = sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(peer.port()), &p, &e);
  ASSERT_NE(nc.object, nullptr);
  int err = 0;
  EXPECT_EQ(ssl_cli_connect2(nullptr, &nc, nullptr, 0, &err, "localhost"), nullptr);
  EXPECT_EQ(err, -52);
  net_close(&nc);
}

TEST_F(TlsClient, StopRequestEndsBlockedRead) {
  stunnel_peer st(*certs_, "good");
  ASSERT_TRUE(st.ready());
  net_conn nc{};
  errp_rec e{};
  ASSERT_EQ(open(&nc, "zqps://localhost:" + std::to_string(st.port()) + "/", &e), 0) << errp_str(&e);
  nc.timeout = 60000;
  // The clock starts before the thread, so the stop cannot come before it.
  const auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nc.stop = 1;
  });
  char buf[16];
  EXPECT_EQ(net_read(&nc, buf, sizeof(buf)), -1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  t.join();
  EXPECT_EQ(nc.err.verrno, VERR_OP_CANCELLED);
  // Noticed within one 300 ms read slice after the request; a read deaf to
  // it would wait for the whole minute of its time-out.
  EXPECT_GE(ms, 100);
  EXPECT_LT(ms, 6000);
  net_close(&nc);
}

TEST_F(TlsClient, WriteToPeerThatStopsReadingEndsAtTimeoutAndCloseIsBounded) {
  stunnel_peer st(*certs_, "good");
  ASSERT_TRUE(st.ready());
  net_conn nc{};
  errp_rec e{};
  ASSERT_EQ(open(&nc, "zqps://localhost:" + std::to_string(st.port()) + "/", &e), 0) << errp_str(&e);
  nc.timeout = 500;
  // The echo is never read back, so both directions fill up.
  std::string data(64 << 20, 'q');
  const long n = net_write(&nc, data.data(), data.size());
  EXPECT_GE(n, 0);
  ASSERT_LT(n, static_cast<long>(data.size()));
  // A minute's time-out: the close-notify must still not wait for all of
  // it (its own limit is half a second).
  nc.timeout = 60000;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(net_close(&nc), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 6000);
  EXPECT_EQ(nc.timeout, 60000);
}

TEST_F(TlsClient, IpAddressIsMatchedInSubjectAltName) {
  certs_->make_server("ipsan", "ca", "IP:127.0.0.1");
  certs_->make_server("wrongip", "ca", "IP:127.0.0.2,DNS:localhost");
  {
    stunnel_peer st(*certs_, "ipsan");
    ASSERT_TRUE(st.ready());
    net_conn nc{};
    errp_rec e{};
    ASSERT_EQ(open(&nc, "zqps://127.0.0.1:" + std::to_string(st.port()) + "/", &e), 0) << errp_str(&e);
    EXPECT_EQ(net_write(&nc, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(net_read(&nc, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    net_close(&nc);
    // The address entry does not stand for a name.
    EXPECT_EQ(open(&nc, "zqps://localhost:" + std::to_string(st.port()) + "/", &e), -1);
  }
  stunnel_peer st(*certs_, "wrongip");
  ASSERT_TRUE(st.ready());
  net_conn nc{};
  errp_rec e{};
  EXPECT_EQ(open(&nc, "zqps://127.0.0.1:" + std::to_string(st.port()) + "/", &e), -1);
  const std::string msg = errp_str(&e);
  EXPECT_NE(msg.find("names no IP address 127.0.0.1"), std::string::npos) << msg;
  EXPECT_EQ(nc.object, nullptr);
}

// Without a subjectAltName the TLS library matches the host text against
// the subject CN, an address as much as a name; what the README promises.
TEST_F(TlsClient, AddressIsMatchedAsTextToTheCnWithoutSubjectAltName) {
  certs_->make_server_cn("cnip", "ca", "127.0.0.1");
  stunnel_peer st(*certs_, "cnip");
  ASSERT_TRUE(st.ready());
  net_conn nc{};
  errp_rec e{};
  ASSERT_EQ(open(&nc, "zqps://127.0.0.1:" + std::to_string(st.port()) + "/", &e), 0) << errp_str(&e);
  net_close(&nc);
  EXPECT_EQ(open(&nc, "zqps://localhost:" + std::to_string(st.port()) + "/", &e), -1);
}
}  // namespace

namespace {
TEST(TlsSuites, DumpNamesEverySuite) {
  const int level = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_DBG);
  stderr_capture cap;
  mbedtls_ssl_ciphersuite_dump();
  const std::string text = cap.text();
  log2_set_level(nullptr, level);
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("[TLS-", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GT(lines, 20u) << text;
  EXPECT_NE(text.find("[TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384]"), std::string::npos) << text;
}
}  // namespace

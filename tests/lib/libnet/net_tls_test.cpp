// TLS URLs go through the provider registered with the connection layer:
// without one they fail before anything is sent, and with one (a stand-in
// here; the real one is tested in libssl) its procedures are called.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "lib/libnet/net_peer.h"
#include "libnet/libnet.h"
#include "liblog/log2.h"
#include "support/test_util.h"

namespace {
// Removes the provider for the test and puts back what was there.
struct no_tls_provider {
  const net_tls_ops* saved = net_get_tls_ops();
  no_tls_provider() { net_set_tls_ops(nullptr); }
  ~no_tls_provider() { net_set_tls_ops(saved); }
};

TEST(NetTls, TlsUrlWithoutProviderFailsAndConnectsNothing) {
  no_tls_provider none;
  net_peer peer(nullptr);
  for (const char* proto : {"zqps", "tcps", "https"}) {
    const std::string url = peer.url(proto) + "/";
    stderr_capture cap;
    net_conn nc{};
    errp_rec e{};
    EXPECT_EQ(net_open3(&nc, url.c_str(), nullptr, &e), -1) << url;
    const std::string log = cap.text();
    EXPECT_EQ(e.verrno, VERR_NOT_SUPPORTED) << url;
    EXPECT_STREQ(errp_str(&e), "ssl connection failed: no TLS provider is registered") << url;
    EXPECT_NE(log.find("needs TLS, but no TLS provider is registered"), std::string::npos) << log;
    EXPECT_EQ(nc.object, nullptr);
    EXPECT_EQ(nc.ssl, nullptr);
    EXPECT_EQ(net_close(&nc), 0);
  }
  // Not even a TCP connection was made, so nothing could go out in clear.
  pollfd pf{peer.listen_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 200), 0);
  // Plain URLs do not need a provider.
  net_conn nc{};
  errp_rec e{};
  EXPECT_EQ(net_open3(&nc, (peer.url("zqp") + "/").c_str(), nullptr, &e), 0) << errp_str(&e);
  EXPECT_EQ(nc.ssl, nullptr);
  net_close(&nc);
  // Without a provider the library's set-up and tear-down have nothing to
  // do for TLS.
  EXPECT_EQ(libnet_init(), 0);
  libnet_exit();
}

// A stand-in provider that records its calls. Its "session" is a marker;
// the first connect reports the peer's close during the handshake.
struct fake_tls {
  static inline std::vector<std::string> calls;
  static inline int marker = 0;
  static void* connect(net_conn*, const char* host, int* perr) {
    calls.push_back(std::string("connect ") + host);
    if (calls.size() == 1) {
      *perr = VERR_TRY_AGAIN;
      return nullptr;
    }
    return &marker;
  }
  static int session_free(void* s) {
    calls.push_back(s == &marker ? "free marker" : "free other");
    return 0;
  }
  static int init() {
    calls.push_back("init");
    return 0;
  }
  static void exit() { calls.push_back("exit"); }
};
const net_tls_ops kFakeOps = {fake_tls::connect, fake_tls::session_free, fake_tls::init, fake_tls::exit};

TEST(NetTls, RegisteredProviderDoesHandshakeCloseAndSetUp) {
  no_tls_provider restore;
  net_set_tls_ops(&kFakeOps);
  EXPECT_EQ(net_get_tls_ops(), &kFakeOps);
  fake_tls::calls.clear();
  net_peer peer([](int) {}, 2);
  net_conn nc{};
  errp_rec e{};
  const std::string url = "zqps://localhost:" + std::to_string(peer.port()) + "/";
  // The first handshake "meets the peer's close" and is retried once.
  ASSERT_EQ(net_open3(&nc, url.c_str(), nullptr, &e), 0) << errp_str(&e);
  EXPECT_EQ(nc.ssl, &fake_tls::marker);
  EXPECT_EQ(net_close(&nc), 0);
  EXPECT_EQ(nc.ssl, nullptr);
  EXPECT_EQ(libnet_init(), 0);
  libnet_exit();
  const std::vector<std::string> want = {"connect localhost", "connect localhost", "free marker", "init", "exit"};
  EXPECT_EQ(fake_tls::calls, want);
}
}  // namespace

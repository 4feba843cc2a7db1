// The TLS server side against the openssl command's client.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>

#include "lib/libssl/tls_fixture.h"
#include "libnet/libnet.h"
#include "libpal/network/ipaddr.h"
#include "libssl/libssl.h"

namespace {
// Serves one loopback TLS connection; binding to port 0 lets the system pick a free port, which is
// read back before the serving thread starts.
struct tls_server {
  os_socket lsock = os_socket_init(0x101, 1);
  int port = 0;
  bool handshake_ok = false;
  std::thread t;

  explicit tls_server(ssl_srv_conf* conf) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_set(&a, "127.0.0.1", 0, OS_AF_IPV4);
    os_socket_bind(lsock, &a);
    os_socket_listen(lsock, 1);
    os_socket_local(lsock, &a);
    port = os_ipaddr_port(&a);
    t = std::thread([this, conf] { serve(conf); });
  }
  ~tls_server() {
    t.join();
    os_socket_exit(&lsock);
  }
  // One connection: upper-cases five bytes and sends them back.
  void serve(ssl_srv_conf* conf) {
    // If no client arrives within 20000 ms, nothing is accepted, which bounds how long the
    // destructor's join can block.
    if (os_socket_wait(lsock, OS_SOCKET_EV_READ, 20000) <= 0) return;
    net_conn nc{};
    nc.type = NET_TCP_TYPE;
    nc.timeout = 10000;
    nc.object = os_socket_accept(lsock, nullptr);
    if (!nc.object) return;
    nc.ssl = ssl_srv_new(conf, &nc);
    // This is written on the server thread, so read it only after that thread has been joined.
    handshake_ok = nc.ssl != nullptr;
    char buf[5];
    // The read asks for exactly five bytes, the length of the hello that s_client sends; a short
    // or failed read skips the reply.
    if (nc.ssl && net_read(&nc, buf, 5) == 5) {
      for (char& c : buf) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      net_write(&nc, buf, 5);
    }
    net_close(&nc);
  }
};

std::string s_client(const tls_certs& certs, int port, const std::string& ca) {
  // -verify_return_error makes a client that distrusts the certificate end the handshake, and with
  // stderr dropped and `|| true` that failure comes back as empty output.
  return run_shell("printf hello | timeout 20 openssl s_client -quiet -verify_return_error -CAfile " + certs.path(ca) +
                   " -servername localhost -verify_hostname localhost -connect 127.0.0.1:" + std::to_string(port) +
                   " 2>/dev/null || true");
}

TEST(TlsServer, OpensslClientTalksToTheServer) {
  tls_certs certs;
  certs.make_server("srv", "ca", "DNS:localhost");
  // A missing certificate file, and a key path that names the extension text file instead, both
  // make the configuration fail.
  ASSERT_EQ(ssl_srv_conf_new(certs.path("absent.crt").c_str(), certs.path("srv.key").c_str()), nullptr);
  ASSERT_EQ(ssl_srv_conf_new(certs.path("srv.crt").c_str(), certs.path("srv.ext").c_str()), nullptr);
  ssl_srv_conf* conf = ssl_srv_conf_new(certs.path("srv.crt").c_str(), certs.path("srv.key").c_str());
  ASSERT_NE(conf, nullptr);
  {
    tls_server srv(conf);
    EXPECT_EQ(s_client(certs, srv.port, "ca.crt"), "HELLO");
  }
  {
    // A client that does not trust the certificate ends the handshake.
    tls_server srv(conf);
    EXPECT_EQ(s_client(certs, srv.port, "otherca.crt"), "");
    // Joining here makes handshake_ok final; the empty thread leaves the destructor a joinable
    // thread to join.
    srv.t.join();
    srv.t = std::thread([] {});
    EXPECT_FALSE(srv.handshake_ok);
  }
  // The configuration is freed only after both servers, and so their threads, are gone, because
  // serve uses it.
  ssl_srv_conf_free(conf);
}
}  // namespace

// Tunnels through real proxies (tinyproxy, dante, microsocks) to an echo
// server, and the replies that real proxies rarely give from a scripted one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libpal/string/str_url.h"
#include "net_peer.h"
#include "peer_proc.h"
#include "support/test_util.h"

namespace {

// Echoes every byte back until the other side closes.
void echo_serve(int fd) {
  char buf[4096];
  for (int i = 0; i < 100000; ++i) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10000) <= 0) return;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !net_peer::write_n(fd, buf, static_cast<size_t>(n))) return;
  }
}

// A proxy that plays steps: "head:HEX" reads an HTTP request head (up to
// its blank line) and answers the bytes, "N:HEX" reads exactly N bytes and
// answers. What it read is kept, one entry per step. Then it ends its side
// of the stream (no reset over unread bytes) and waits for the client.
struct scripted_proxy {
  std::mutex lock;
  std::vector<std::string> got;
  std::unique_ptr<net_peer> peer;

  explicit scripted_proxy(std::vector<std::string> steps) {
    peer = std::make_unique<net_peer>([this, steps](int fd) {
      for (const auto& step : steps) {
        const std::string want = step.substr(0, step.find(':'));
        std::string in;
        if (want == "head") {
          char c = 0;
          while (in.size() < 65536 && (in.size() < 4 || in.compare(in.size() - 4, 4, "\r\n\r\n") != 0) &&
                 net_peer::read_n(fd, &c, 1))
            in += c;
        } else {
          in.resize(std::stoul(want));
          if (!net_peer::read_n(fd, in.data(), in.size())) in.clear();
        }
        {
          std::lock_guard<std::mutex> g(lock);
          got.push_back(in);
        }
        const std::string reply = unhex(step.substr(step.find(':') + 1));
        net_peer::write_n(fd, reply.data(), reply.size());
      }
      shutdown(fd, SHUT_WR);
      net_peer::wait_eof(fd);
    });
  }
  int port() const { return peer->port(); }
};

proxy_info make(int proto, int port, const char* user = "", const char* pwd = "") {
  proxy_info p{};
  p.proto = proto;
  snprintf(p.ip, sizeof p.ip, "127.0.0.1");
  p.port = port;
  snprintf(p.user, sizeof p.user, "%s", user);
  snprintf(p.pwd, sizeof p.pwd, "%s", pwd);
  return p;
}

// "ok" when a tunnel through the proxy to host:port echoes a message back,
// else the connect's error text. tail: bytes that must arrive first (sent
// by a scripted proxy right after its reply).
std::string tunnel(const proxy_info& proxy, const char* host, int port, const std::string& tail = "") {
  net_conn_param param{};
  param.connect_timeout = kHangMs;
  param.proxy = proxy;
  errp_rec err{};
  os_socket sock = sock_tcp_connect(host, static_cast<uint16_t>(port), &param, &err);
  if (!sock) return errp_str(&err);
  EXPECT_EQ(param.proxy.proto, proxy.proto);  // restored after the inner connect
  net_conn nc{};
  nc.type = NET_TCP_TYPE;
  nc.object = sock;
  nc.timeout = kHangMs;
  std::string result = "ok";
  if (!tail.empty()) {
    std::string got(tail.size(), '\0');
    if (net_read(&nc, got.data(), got.size()) != static_cast<long>(got.size()) || got != tail)
      result = "tail [" + got + "]";
  } else {
    const std::string msg = "through the tunnel";
    std::string back(msg.size(), '\0');
    if (net_write(&nc, msg.data(), msg.size()) != static_cast<long>(msg.size()) ||
        net_read(&nc, back.data(), back.size()) != static_cast<long>(back.size()) || back != msg)
      result = "echo failed: " + std::string(net_err_str(&nc));
  }
  net_close(&nc);
  return result;
}

class ProxyTest : public testing::Test {
 protected:
  void SetUp() override { echo_port = echo.port(); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir.path + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // A scripted proxy playing the steps; script_log() stops it and gives
  // what it read.
  void script(const std::vector<std::string>& steps) {
    scripted = std::make_unique<scripted_proxy>(steps);
    script_port = scripted->port();
  }
  std::vector<std::string> script_log() {
    std::vector<std::string> got;
    scripted->peer.reset();
    std::lock_guard<std::mutex> g(scripted->lock);
    got = scripted->got;
    return got;
  }
  void start_tinyproxy(const std::string& extra) {
    tiny_port = free_port();
    const std::string conf = write("tinyproxy.conf", "Port " + std::to_string(tiny_port) +
                                                         "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                                         "LogLevel Info\nMaxClients 8\nConnectPort " +
                                                         std::to_string(echo_port) + "\n" + extra);
    ASSERT_TRUE(proxy.start({"tinyproxy", "-d", "-c", conf}, tiny_port, dir.path + "/tinyproxy.log"));
  }
  void start_dante() {
    dante_port = free_port();
    const std::string conf =
        write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(dante_port) +
                                 "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                 "user.privileged: root\nuser.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
    ASSERT_TRUE(proxy.start({"danted", "-f", conf}, dante_port, dir.path + "/danted.log"));
  }
  void start_microsocks(const std::vector<std::string>& extra) {
    micro_port = free_port();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(micro_port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(proxy.start(argv, micro_port, dir.path + "/microsocks.log"));
  }
  temp_dir dir;
  net_peer echo{echo_serve, 64};
  peer_proc proxy;
  std::unique_ptr<scripted_proxy> scripted;
  int echo_port = 0, tiny_port = 0, dante_port = 0, micro_port = 0, script_port = 0;
};

TEST_F(ProxyTest, HttpConnectThroughTinyproxy) {
  start_tinyproxy("");
  EXPECT_EQ(tunnel(make(PROXY_HTTP, tiny_port), "127.0.0.1", echo_port), "ok");
  EXPECT_EQ(tunnel(make(PROXY_HTTP, tiny_port), "localhost", echo_port), "ok");
  // A port the proxy does not allow: its status is shown, not taken for a
  // credential problem.
  EXPECT_EQ(tunnel(make(PROXY_HTTP, tiny_port), "127.0.0.1", echo_port + 1),
            "proxy read return error: HTTP status 403");
  // The proxy chosen the way a connection chooses it.
  proxy_info p{};
  errp_rec err{};
  ASSERT_EQ(conf_proxy_get(("http://127.0.0.1:" + std::to_string(tiny_port)).c_str(), "", &p, &err), 0);
  EXPECT_EQ(tunnel(p, "127.0.0.1", echo_port), "ok");
}

TEST_F(ProxyTest, HttpConnectWithBasicCredentials) {
  start_tinyproxy("BasicAuth alice S3cr_t.x-y\n");
  EXPECT_EQ(tunnel(make(PROXY_HTTP, tiny_port, "alice", "S3cr_t.x-y"), "127.0.0.1", echo_port), "ok");
  EXPECT_EQ(tunnel(make(PROXY_HTTP, tiny_port, "alice", "wrong"), "127.0.0.1", echo_port),
            "proxy user or pwd error");
  EXPECT_EQ(tunnel(make(PROXY_HTTP, tiny_port), "127.0.0.1", echo_port), "proxy user or pwd error");
}

TEST_F(ProxyTest, Socks4And5ThroughDante) {
  start_dante();
  EXPECT_EQ(tunnel(make(PROXY_SOCKS4, dante_port), "127.0.0.1", echo_port), "ok");
  EXPECT_EQ(tunnel(make(PROXY_SOCKS4, dante_port, "bob"), "localhost", echo_port), "ok");
  EXPECT_EQ(tunnel(make(PROXY_SOCKS4, dante_port), "::1", echo_port), "SOCK4 does not support IPv6");
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, dante_port), "127.0.0.1", echo_port), "ok");
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, dante_port), "localhost", echo_port), "ok");
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, dante_port), "127.0.0.1", free_port()), "Connection refused!");
  setenv("http_proxy", ("socks5://127.0.0.1:" + std::to_string(dante_port)).c_str(), 1);
  proxy_info p{};
  errp_rec err{};
  EXPECT_EQ(conf_proxy_get("", "", &p, &err), 0);
  unsetenv("http_proxy");
  EXPECT_EQ(tunnel(p, "127.0.0.1", echo_port), "ok");
}

// A URL connection through the proxy its keys name, or http_proxy: the echo
// comes back through the tunnel.
std::string open_echo(const std::string& url) {
  net_conn nc{};
  errp_rec err{};
  if (net_open3(&nc, url.c_str(), nullptr, &err) != 0) return errp_str(&err);
  const std::string msg = "via url";
  std::string back(msg.size(), '\0');
  std::string result = "ok";
  if (net_write(&nc, msg.data(), msg.size()) != static_cast<long>(msg.size()) ||
      net_read(&nc, back.data(), back.size()) != static_cast<long>(back.size()) || back != msg)
    result = "echo failed";
  net_close(&nc);
  return result;
}

TEST_F(ProxyTest, UrlConnectionsChooseTheirProxy) {
  start_dante();
  const std::string target = "tcp://127.0.0.1:" + std::to_string(echo_port);
  const std::string dante = "socks5://127.0.0.1:" + std::to_string(dante_port);
  std::ofstream(dir.path + "/zq_proxy.ini");
  const proxy_info d = make(PROXY_SOCKS4, dante_port);
  ASSERT_EQ(conf_proxy_save((dir.path + "/zq_proxy.ini").c_str(), "d4", &d), 0);
  setenv("ZQ_PROXY_FILE", (dir.path + "/zq_proxy.ini").c_str(), 1);
  char url[URL_BUF_SIZE];
  snprintf(url, sizeof url, "%s", target.c_str());
  ASSERT_EQ(url_set_query_base64_url(url, "proxy_url", dante.c_str()), 0);
  EXPECT_EQ(open_echo(url), "ok");
  EXPECT_EQ(open_echo(target + "?proxy=d4"), "ok");
  EXPECT_EQ(open_echo(target + "?proxy=nope"), "proxy name [nope] does not exist");
  setenv("http_proxy", dante.c_str(), 1);
  EXPECT_EQ(open_echo(target), "ok");
  // The proxy is really in the way: with it gone the connection fails.
  proxy.stop();
  EXPECT_EQ(open_echo(target), "connection refused");
  unsetenv("http_proxy");
  unsetenv("ZQ_PROXY_FILE");
  EXPECT_EQ(open_echo(target), "ok");
}

TEST_F(ProxyTest, Socks5CredentialsThroughMicrosocks) {
  start_microsocks({"-u", "alice", "-P", "pa:ss word"});
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, micro_port, "alice", "pa:ss word"), "127.0.0.1", echo_port), "ok");
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, micro_port, "alice", "nope"), "127.0.0.1", echo_port),
            "Proxy password or user name error");
  // Without credentials the server accepts none of the offered methods.
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, micro_port), "127.0.0.1", echo_port), "Proxy read return error");
  const std::string long_user(256, 'u');
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, micro_port, long_user.c_str(), "pw"), "127.0.0.1", echo_port),
            "Proxy user name or password longer than 255 bytes");
}

TEST_F(ProxyTest, Socks5WithoutCredentialsThroughMicrosocks) {
  start_microsocks({});
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, micro_port), "127.0.0.1", echo_port), "ok");
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, micro_port, "alice", "pw"), "127.0.0.1", echo_port), "ok");
  // A name is resolved by the proxy, and microsocks connects to its first
  // address only: with the echo on 127.0.0.1 alone, a localhost that
  // resolves to ::1 first cannot reach it through microsocks.
  const std::string first = run_python(
      "import socket; print(socket.getaddrinfo('localhost', 1, type=socket.SOCK_STREAM)[0][4][0])");
  if (first == "127.0.0.1\n") {
    EXPECT_EQ(tunnel(make(PROXY_SOCKS5, micro_port, "alice", "pw"), "localhost", echo_port), "ok");
  }
}

TEST_F(ProxyTest, HttpRequestBytesAndReplyHead) {
  // python's base64 of the credentials is the reference for the header.
  const std::string b64 = run_python("import base64; print(base64.b64encode(b'al:ce:p w').decode())");
  script({"head:" + hex(std::string("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nTAIL"))});
  EXPECT_EQ(tunnel(make(PROXY_HTTP, script_port, "al", "ce:p w"), "target.example", 6688, "TAIL"), "ok");
  EXPECT_EQ(script_log(), std::vector<std::string>{"CONNECT target.example:6688 HTTP/1.1\r\nHost: "
                                                   "target.example:6688\r\nProxy-Authorization: Basic " +
                                                   b64.substr(0, b64.size() - 1) + "\r\n\r\n"});
  script({"head:" + hex(std::string("HTTP/1.0 200 OK\r\n\r\nZ"))});
  EXPECT_EQ(tunnel(make(PROXY_HTTP, script_port), "fe80::1", 80, "Z"), "ok");
  EXPECT_EQ(script_log(), std::vector<std::string>{"CONNECT [fe80::1]:80 HTTP/1.1\r\nHost: [fe80::1]:80\r\n\r\n"});
}

TEST_F(ProxyTest, HttpRefusals) {
  const struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy user or pwd error"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", "proxy user or pwd error"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "proxy read return error: HTTP status 403"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "proxy read return error: HTTP status 404"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy read return error: HTTP status 502"},
      {"HTTP/1.1", "proxy recv len error"},
      {"HTTP/1.1 200 OK\r\n", "proxy read return error"},  // closes before the blank line
  };
  for (const auto& c : cases) {
    script({"head:" + hex(c.reply)});
    EXPECT_EQ(tunnel(make(PROXY_HTTP, script_port), "h", 1), c.want) << c.reply;
    script_log();
  }
  // A host that would end the request line is never sent.
  script({});
  EXPECT_EQ(tunnel(make(PROXY_HTTP, script_port), "h\r\nX-Injected: 1", 80),
            "proxy target host holds blanks or control characters");
  EXPECT_TRUE(script_log().empty());
}

TEST_F(ProxyTest, Socks4RequestBytes) {
  // An unresolvable name goes to the proxy in the 4a form.
  script({"33:005a0000000000005a"});
  EXPECT_EQ(tunnel(make(PROXY_SOCKS4, script_port, "bob"), "no-such-host.invalid", 0x1a22, "Z"), "ok");
  EXPECT_EQ(script_log(), std::vector<std::string>{std::string("\x04\x01\x1a\x22\0\0\0\x01" "bob\0", 12) +
                                                   std::string("no-such-host.invalid\0", 21)});
  script({"9:005a0000000000005a"});
  EXPECT_EQ(tunnel(make(PROXY_SOCKS4, script_port), "127.0.0.9", 80, "Z"), "ok");
  EXPECT_EQ(script_log(), std::vector<std::string>{std::string("\x04\x01\x00\x50\x7f\x00\x00\x09\x00", 9)});
  script({"9:005b000000000000"});
  EXPECT_EQ(tunnel(make(PROXY_SOCKS4, script_port), "127.0.0.9", 80), "proxy read return error");
  script_log();
}

TEST_F(ProxyTest, Socks5Replies) {
  const struct {
    std::vector<std::string> steps;
    std::string tail;
    std::string want;
  } cases[] = {
      {{"3:0500", "10:0505000100000000" "0000"}, "", "Connection refused!"},
      {{"3:0500", "10:0509000100000000" "0000"}, "", "proxy unkown error: 9"},
      {{"3:0500", "10:05010001"}, "", "General SOCKS server failure!"},
      {{"3:0502"}, "", "Proxy read return error"},
      {{"3:0400"}, "", "Proxy read return error"},
      {{"3:0500", "10:05000007aabbccdd"}, "", "proxy reply address type 7 unknown"},
      {{"3:0500", "10:0500000104"}, "", "proxy read return error"},
      {{"3:0500", "10:05000003" "0461626364" "1f90" + hex(std::string("XYZ"))}, "XYZ", "ok"},
      {{"3:0500", "10:05000004" + std::string(32, '0') + "1f90" + hex(std::string("Q"))}, "Q", "ok"},
  };
  for (const auto& c : cases) {
    script(c.steps);
    EXPECT_EQ(tunnel(make(PROXY_SOCKS5, script_port), "127.0.0.9", 80, c.tail), c.want) << c.steps.back();
    script_log();
  }
  // The request names the target as the text says: IPv4, IPv6 or a name.
  script({"3:0500", "22:050000010000000000005a"});
  tunnel(make(PROXY_SOCKS5, script_port), "fe80::1", 80, "Z");
  auto v6 = script_log();
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[1], std::string("\x05\x01\x00\x04\xfe\x80", 6) + std::string(13, '\0') +
                                 std::string("\x01\x00\x50", 3));
  script({"3:0500", "13:050000010000000000005a"});
  tunnel(make(PROXY_SOCKS5, script_port), "abcdef", 80, "Z");
  auto name = script_log();
  ASSERT_EQ(name.size(), 2u);
  EXPECT_EQ(name[1], std::string("\x05\x01\x00\x03\x06" "abcdef\x00\x50", 13));
  // Credentials: greeting with both methods, then RFC 1929.
  script({"4:0502", "8:0101"});
  EXPECT_EQ(tunnel(make(PROXY_SOCKS5, script_port, "al", "pwd"), "h", 1), "Proxy password or user name error");
  const auto log = script_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(log[1], std::string("\x01\x02" "al\x03" "pwd", 8));
}

}  // namespace

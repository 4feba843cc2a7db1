// Tunnels through HTTP (CONNECT), SOCKS4, SOCKS4a and SOCKS5 proxies.
#define LOG_TAG "net"
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libnet/proxy_priv.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_addrinfo.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_safe.h"

namespace {

// One buffer size serves both the HTTP request head and the SOCKS4 request; a head that does not
// fit is refused, never cut.
constexpr size_t kReqSize = 4096;
// What a proxy may send before the blank line that ends its reply head;
// more is no proxy this code should talk to.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// Succeeds only when net_write returns exactly len; a shorter count or a negative result counts as
// a failure.
bool send_all(net_conn* nc, const void* buf, size_t len) {
  return net_write(nc, buf, len) == static_cast<long>(len);
}

// Hands back whatever net_read returns; each caller compares it with the exact count it needs.
long recv_n(net_conn* nc, void* buf, size_t len) { return net_read(nc, buf, len); }

// A host that goes into the request line must not end it or add headers.
bool host_is_clean(const char* host) {
  // An empty host is refused here as well as in proxy_handshake.
  if (!*host) return false;
  // Bytes are read unsigned, so space, CR, LF, the other control bytes and DEL are refused, while
  // bytes from 128 up pass.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(host); *c; ++c)
    if (*c <= ' ' || *c == 127) return false;
  return true;
}

// Two or more colons mark an IPv6 literal for the proxy code; a name or an IPv4 address has none.
int colons(const char* s) {
  int n = 0;
  for (; *s; ++s) n += *s == ':';
  return n;
}

int proxy_http_init(net_conn* nc, const proxy_info* proxy, const char* host, uint16_t port, errp_rec* errp) {
  if (!host_is_clean(host)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy target host holds blanks or control characters");
    return -1;
  }
  // An IPv6 literal is bracketed so its colons are not read as the port separator: "::1" with port
  // 443 gives "CONNECT [::1]:443".
  const char* fmt = colons(host) > 1 ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n" : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
  char head[kReqSize];
  // snprintf returns the length it wanted to write, so n >= sizeof head means the head was cut;
  // such a request fails instead of going out incomplete.
  const int n = snprintf(head, sizeof head, fmt, host, port, host, port);
  if (n < 0 || static_cast<size_t>(n) >= sizeof head) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy request too long");
    return -1;
  }
  std::string req = head;
  // Basic authentication is added only for a non-empty user name: "user:pwd" is base64-encoded
  // into one header line.
  if (*proxy->user) {
    char cred[4096], b64[8192];
    if (str_safecopy_secret(cred, sizeof cred, proxy->user) != 0 || str_safecat_secret(cred, sizeof cred, ":") != 0 ||
        str_safecat_secret(cred, sizeof cred, proxy->pwd) != 0 || str_base64_encode_str(cred, b64, sizeof b64) != 0) {
      // The partly built credentials are wiped on this failure path too.
      memset(cred, 0, sizeof cred);
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy user and password too long");
      return -1;
    }
    req += "Proxy-Authorization: Basic ";
    req += b64;
    req += "\r\n";
    memset(cred, 0, sizeof cred);
    memset(b64, 0, sizeof b64);
  }
  req += "\r\n";
  // Only the head is logged, so the credential line never reaches the log.
  LOG_VERB("[%s]\n", head);
  const bool sent = send_all(nc, req.data(), req.size());
  // The request string holds the encoded credentials, so it is zeroed before it is released.
  std::fill(req.begin(), req.end(), '\0');
  if (!sent) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  // One spare byte keeps a terminating zero after the 12 bytes read, so reply + 9 can later be
  // printed as a string.
  char reply[13] = {};
  // Twelve bytes cover "HTTP/1.1 200", with the status digits at offsets 9 to 11; for "HTTP/1.1
  // 200", reply[9] is '2'.
  const long got = recv_n(nc, reply, 12);
  if (got != 12) {
    LOG_DBG("net_read ret=%d !=12 error\n", static_cast<int>(got));
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy recv len error");
    return -1;
  }
  // Any 2xx status is taken as an open tunnel.
  if (reply[9] == '2') {
    LOG_VERB("read last...\n");
    // last keeps the four most recent bytes, and 0x0d0a0d0a means "\r\n\r\n", the end of the reply
    // head. Reading one byte at a time leaves the first tunnelled byte unread.
    uint32_t last = 0;
    // The head ends within kMaxHeadBytes or the call fails; end of stream or a read error also
    // ends the loop as a failure.
    for (size_t i = 0; i < kMaxHeadBytes; ++i) {
      unsigned char c = 0;
      if (recv_n(nc, &c, 1) <= 0) break;
      last = last << 8 | c;
      if (last == 0x0d0a0d0a) {
        LOG_DBG("proxy init ok!!\n");
        return 0;
      }
    }
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  // A printable copy of the first 11 bytes for the log, with other bytes shown as '.'.
  char shown[12];
  for (int i = 0; i < 11; ++i) shown[i] = reply[i] >= ' ' && reply[i] < 127 ? reply[i] : '.';
  shown[11] = 0;
  LOG_DBG("net_read [%s] buf[9]=%c !=2 error\n", shown, shown[9]);
  // Only the authentication statuses mean wrong or missing credentials
  // (tinyproxy answers a wrong password with 401, a missing one with 407);
  // any other status is shown as it is.
  if (!memcmp(reply + 9, "407", 3) || !memcmp(reply + 9, "401", 3)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy user or pwd error");
  } else {
    // The status digits are made printable in place; reply[12] stays zero and ends the string.
    for (int i = 9; i < 12; ++i)
      if (reply[i] < ' ' || reply[i] >= 127) reply[i] = '.';
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error: HTTP status %s", reply + 9);
  }
  return -1;
}

// The request is version 4, command 1 (connect), the port high byte first, four address bytes and
// the user id with its zero; for SOCKS4a the host name and its zero follow.
int proxy_sock4_init(net_conn* nc, const proxy_info* proxy, const char* host, uint16_t port, errp_rec* errp) {
  if (colons(host) > 1) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    return -1;
  }
  // The remaining bytes start as zero, so in the SOCKS4a case bytes 4 to 6 are already 0.
  uint8_t req[kReqSize] = {4, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  // IPv4 only: a name with both kinds of address must not fail for its
  // IPv6 one, and one without an IPv4 address is left to the proxy (4a).
  os_ipaddr addr;
  os_ipaddr_clear(&addr);
  os_ipaddr_family_set(&addr, OS_AF_IPV4);
  // The address goes into the request only when the host resolves to IPv4; otherwise the name is
  // left for the proxy to resolve.
  const bool v4 = *host && os_addrinfo_addr(host, &addr) && os_ipaddr_family(&addr) == OS_AF_IPV4;
  const size_t user_len = strlen(proxy->user);
  // host_len counts the terminating zero.
  const size_t host_len = v4 ? 0 : strlen(host) + 1;
  // For user "bob" and host "example.org": 8 + 3 + 1 + 12 = 24 bytes.
  if (8 + user_len + 1 + host_len > sizeof req) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy user or target host too long");
    return -1;
  }
  if (v4) {
    memcpy(req + 4, os_ipaddr_ipv4(&addr)->addr, 4);
    uint32_t shown;
    memcpy(&shown, req + 4, 4);
    LOG_VERB("hostaddr=%x\n", shown);
  } else {
    LOG_VERB("use socks4a\n");
    req[7] = 1;
  }
  size_t len = 8;
  // The user id is copied with its terminating zero.
  memcpy(req + len, proxy->user, user_len + 1);
  len += user_len + 1;
  if (!v4) {
    memcpy(req + len, host, host_len);
    len += host_len;
  }
  const bool sent = send_all(nc, req, len);
  // The request carries the user id, so it is wiped whatever the send result.
  memset(req, 0, sizeof req);
  uint8_t reply[8] = {};
  // The reply is not read when the send failed; got is then -1.
  const long got = sent ? recv_n(nc, reply, 8) : -1;
  // Byte 0 must be 0 and byte 1 0x5A (request granted); the remaining six bytes are not checked.
  if (got == 8 && reply[0] == 0 && reply[1] == 0x5A) return 0;
  LOG_DBG("ret=%d error\n", static_cast<int>(got));
  ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
  return -1;
}

// Text for the SOCKS5 reply codes 1 to 8. Code 0 is success and other codes get null, so the
// caller shows their number.
const char* sock5_reply_text(int code) {
  static const char* const kText[] = {nullptr,
                                      "General SOCKS server failure!",
                                      "Connection not allowed by ruleset!",
                                      "Network unreachable!",
                                      "Host unreachable!",
                                      "Connection refused!",
                                      "TTL (packet time to live) expired!",
                                      "SOCKS Command not supported!",
                                      "Address type not supported!"};
  return code >= 1 && code <= 8 ? kText[code] : nullptr;
}

// The username/password exchange is version 1, then a length byte and the bytes of the user, then
// the same for the password. A reply status of 0 is success; the reply's version byte is not
// checked.
int sock5_auth(net_conn* nc, const proxy_info* proxy, errp_rec* errp) {
  const size_t ulen = strlen(proxy->user), plen = strlen(proxy->pwd);
  // One length byte each: longer ones cannot be sent, and a cut one would
  // only be a wrong login.
  if (ulen > 255 || plen > 255) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy user name or password longer than 255 bytes");
    return -1;
  }
  // Sized for the largest lengths let through above: 3 + 255 + 255 bytes.
  uint8_t req[3 + 255 + 255];
  size_t len = 0;
  req[len++] = 1;
  req[len++] = static_cast<uint8_t>(ulen);
  memcpy(req + len, proxy->user, ulen);
  len += ulen;
  req[len++] = static_cast<uint8_t>(plen);
  memcpy(req + len, proxy->pwd, plen);
  len += plen;
  const bool sent = send_all(nc, req, len);
  // The request carries the password, so it is wiped whatever the send result.
  memset(req, 0, sizeof req);
  uint8_t reply[2] = {};
  if (sent && recv_n(nc, reply, 2) == 2 && reply[1] == 0) return 0;
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy password or user name error");
  return -1;
}

int proxy_sock5_init(net_conn* nc, const proxy_info* proxy, const char* host, uint16_t port, errp_rec* errp) {
  // With a user name the greeting offers methods 0 (no authentication) and 2 (username/password);
  // without one it offers only method 0.
  const bool with_user = *proxy->user != 0;
  const uint8_t hello_user[] = {5, 2, 0, 2}, hello[] = {5, 1, 0};
  const bool sent = with_user ? send_all(nc, hello_user, sizeof hello_user) : send_all(nc, hello, sizeof hello);
  uint8_t reply[4] = {};
  // When the greeting was not sent, got is -1 and reply stays zero.
  const long got = sent ? recv_n(nc, reply, 2) : -1;
  uint8_t method = reply[1];
  // Only the offered methods may be chosen.
  if (!with_user ? method != 0 : method != 0 && method != 2) method = 0xFF;
  if (got != 2 || reply[0] != 5 || method == 0xFF) {
    LOG_DBG("nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", static_cast<int>(got), reply[0], reply[1]);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
    return -1;
  }
  // Method 0 goes straight on to the connect request.
  if (method == 2 && sock5_auth(nc, proxy, errp) != 0) return -1;

  // The connect request is version 5, command 1, a reserved 0, the address type and address, then
  // the port high byte first; the size fits the longest case, a 255-byte name.
  uint8_t req[4 + 1 + 255 + 2] = {5, 1, 0};
  size_t len = 3;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host, &a4) == 1) {
    req[len++] = 1;
    memcpy(req + len, &a4, 4);
    len += 4;
  } else if (colons(host) > 1 && inet_pton(AF_INET6, host, &a6) == 1) {
    req[len++] = 4;
    memcpy(req + len, &a6, 16);
    len += 16;
  } else {
    const size_t hlen = strlen(host);
    // The name's length must fit in its single length byte.
    if (hlen == 0 || hlen > 255) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy target host is empty or longer than 255 bytes");
      return -1;
    }
    req[len++] = 3;
    req[len++] = static_cast<uint8_t>(hlen);
    memcpy(req + len, host, hlen);
    len += hlen;
  }
  req[len++] = static_cast<uint8_t>(port >> 8);
  req[len++] = static_cast<uint8_t>(port);
  if (!send_all(nc, req, len)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  memset(reply, 0, sizeof reply);
  // The reply head is version, reply code, reserved byte and address type; the bound address and
  // port follow it.
  const long head = recv_n(nc, reply, 4);
  if (head == 4 && reply[0] == 5 && reply[1] == 0) {
    uint8_t rest[255 + 2];
    long want = -1;
    // want is the number of bytes still to read: 4 + 2 for IPv4, 16 + 2 for IPv6, or the name
    // length + 2 after the length byte; -2 when that length byte cannot be read.
    if (reply[3] == 1) want = 6;
    if (reply[3] == 4) want = 18;
    if (reply[3] == 3) want = recv_n(nc, rest, 1) == 1 ? rest[0] + 2 : -2;
    // Unread reply bytes would be taken for the target's first bytes.
    if (want == -1) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy reply address type %d unknown", reply[3]);
      return -1;
    }
    // The bound address and port are read into rest (257 bytes covers 255 + 2) and thrown away.
    if (want < 0 || recv_n(nc, rest, static_cast<size_t>(want)) != want) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
      return -1;
    }
    return 0;
  }
  // With fewer than two bytes there is no reply code to report.
  if (head < 2) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
  } else if (const char* text = sock5_reply_text(reply[1])) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", text);
  } else {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy unkown error: %d", reply[1]);
  }
  return -1;
}

}  // namespace

// Runs the proxy's protocol over an already connected nc. On 0 the stream carries the target's
// data; on -1 errp is set and the caller owns the connection.
int proxy_handshake(net_conn* nc, const proxy_info* proxy, const char* host, uint16_t port, errp_rec* errp) {
  if (!host || !*host) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy target host is empty");
    return -1;
  }
  switch (proxy->proto) {
    case PROXY_HTTP:
      return proxy_http_init(nc, proxy, host, port, errp);
    case PROXY_SOCKS4:
      return proxy_sock4_init(nc, proxy, host, port, errp);
    case PROXY_SOCKS5:
      return proxy_sock5_init(nc, proxy, host, port, errp);
    default:
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", proxy->proto);
      return -1;
  }
}

// Connects to the proxy, then asks it for host:port; the socket is returned to the caller, or null
// when either step fails.
os_socket proxy_tcp_connect(const char* host, uint16_t port, net_conn_param* param, errp_rec* errp) {
  LOG_VERB("==>\n");
  const int32_t proto = param->proxy.proto;
  // The inner connect goes straight to the proxy.
  param->proxy.proto = PROXY_NONE;
  os_socket sock = sock_tcp_connect(param->proxy.ip, static_cast<uint16_t>(param->proxy.port), param, errp);
  param->proxy.proto = proto;
  if (!sock) {
    LOG_DBG("connect proxy server %s:%d failed\n", param->proxy.ip, param->proxy.port);
    return nullptr;
  }
  LOG_DBG("connect proxy ip=%s port=%d ok!\n", param->proxy.ip, param->proxy.port);
  // A net_conn on the stack gives the handshake the connect time-out and abort of param; only the
  // bare socket is returned.
  net_conn nc{};
  nc.type = NET_TCP_TYPE;
  nc.object = sock;
  nc.timeout = param->connect_timeout;
  nc.abort = param->abort;
  if (proxy_handshake(&nc, &param->proxy, host, port, errp) != 0) {
    // A socket whose handshake failed is closed here, so the caller gets only null.
    sock_close(sock);
    return nullptr;
  }
  return sock;
}

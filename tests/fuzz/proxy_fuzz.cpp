// Proxy replies: the HTTP CONNECT, SOCKS4 and SOCKS5 handshakes read the
// input as what the proxy answers (over a socket pair). Whatever it sends,
// a handshake ends with 0 or with -1 and an error, never reads past the
// reply it accepted, and never waits once the stream has ended.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libnet/libnet.h"
#include "libnet/proxy_priv.h"
#include "libpal/os/os_socket.h"

namespace {

const char* const kHosts[] = {"127.0.0.1", "fe80::1", "target.example", "no-such-host.invalid"};
constexpr size_t kMaxReply = 4096;  // fits the socket pair's buffer

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

// Byte 0: bits 0-1 the protocol (0 is no proxy), bit 2 credentials, bits
// 3-4 the target host. The rest: the proxy's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxReply + 1) return 0;
  proxy_info proxy{};
  proxy.proto = data[0] & 3;
  if (data[0] & 4) {
    strcpy(proxy.user, "user");
    strcpy(proxy.pwd, "pass:word");
  }
  const char* host = kHosts[(data[0] >> 3) & 3];
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair failed");
  FUZZ_CHECK(write(fds[1], data + 1, size - 1) == static_cast<ssize_t>(size - 1), "short write");
  shutdown(fds[1], SHUT_WR);
  net_conn nc{};
  nc.type = NET_TCP_TYPE;
  nc.object = os_socket_from_fd(fds[0]);
  nc.timeout = 2000;
  errp_rec err{};
  const int rc = proxy_handshake(&nc, &proxy, host, 6688, &err);
  FUZZ_CHECK(rc == 0 || rc == -1, "result %d", rc);
  FUZZ_CHECK(rc == 0 || err.verrno != 0, "failure without an error");
  FUZZ_CHECK(rc != 0 || proxy.proto != 0, "no proxy accepted");
  // Nothing is left half read: what remains is exactly what follows the
  // reply, and for a reply of fixed size that is known.
  char rest[kMaxReply + 1];
  const ssize_t left = recv(fds[0], rest, sizeof rest, MSG_DONTWAIT);
  const size_t used = size - 1 - static_cast<size_t>(left > 0 ? left : 0);
  if (rc == 0 && proxy.proto == PROXY_SOCKS4) FUZZ_CHECK(used == 8, "socks4 reply of %zu bytes", used);
  if (rc == 0 && proxy.proto == PROXY_HTTP)
    FUZZ_CHECK(used >= 16 && !memcmp(data + 1 + used - 4, "\r\n\r\n", 4), "http reply head not read to its end");
  os_socket s = static_cast<os_socket>(nc.object);
  os_socket_exit(&s);
  close(fds[1]);
  return 0;
}

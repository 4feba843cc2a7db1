// Connections from URLs: one read and one write call over a TCP socket, a
// TLS session on one, the standard streams, a named pipe, a descriptor or an
// in-memory loopback buffer. Also the TCP connect with its time-out loops,
// the socket read and write loops, and the proxy interface the connect uses.
//
// A connection is zeroed by its user, opened once with net_open3, used by
// one thread at a time and closed with net_close. Another thread may set
// `stop` (or the abort record's flag) to make a blocked read or write give up
// within one wait slice.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libnet/net_verr.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_socket.h"

// Connection kinds.
enum : int32_t {
  NET_TCP_TYPE = 0,
  NET_SOCK_TYPE = 1,
  NET_STD_TYPE = 2,
  NET_PIPE_SRV_TYPE = 3,
  NET_PIPE_CLI_TYPE = 4,
  NET_FD_TYPE = 5,
  NET_MEM_TYPE = 6,
};

// The user's abort record: a flag, or a callback asked with (user, time-out
// in ms) whose non-zero answer means "abort".
struct net_abort {
  std::atomic<int32_t> abort;
  int (*cb)(void* user, int timeout_ms);
  void* user;
};

// Proxy protocols.
enum : int32_t { PROXY_NONE = 0, PROXY_HTTP = 1, PROXY_SOCKS4 = 2, PROXY_SOCKS5 = 3 };

// The proxy a connect goes through; proto 0 means none.
struct proxy_info {
  int32_t proto;
  char proto_name[32];
  char ip[1024];
  int32_t port;
  char user[4096];
  char pwd[4096];
};

// What a TCP connect needs.
struct net_conn_param {
  int32_t connect_timeout;  // ms
  int32_t buff_size;        // socket buffer sizes; 0 keeps the system's
  int32_t block;            // one plain connect, no polling loop
  proxy_info proxy;
  net_abort* abort;
};

struct net_conn;
using net_io_proc = long (*)(net_conn* nc, void* buf, size_t len);

struct net_conn {
  int32_t type;
  void* object;        // socket handle, descriptor (plus one) or memory object
  void* ssl;           // TLS session, or null
  int32_t timeout;     // read and write time-out in ms; 0: the URL's
  errp_rec err;        // filled by the socket loops
  uint8_t closed;      // the peer closed; reads and writes fail
  std::atomic<int32_t> stop;  // set by another thread: give up
  net_abort* abort;
  net_io_proc read_proc;   // TLS procedures of this connection
  net_io_proc write_proc;
};

// ---- Opening and I/O (libnet.cpp) ----

// Opens the connection for a URL (tcp, zqp, http ... over TCP; tcps, zqps,
// https over TLS, which needs a registered TLS provider; "net://mem" for the
// memory loopback). param may be null: then the URL's connect_timeout and
// proxy keys decide. 0, or negative with errp (required) filled.
int net_open3(net_conn* nc, const char* url, net_conn_param* param, errp_rec* errp);
// net_open3 with the URL's connect_timeout set to ms / 1000 seconds; the
// error goes to the connection's own record.
int net_open_ms(net_conn* nc, const char* url, int ms);
// Bytes moved, or -1. A short count means the peer closed or the time-out
// passed (see nc->err).
long net_read(net_conn* nc, void* buf, size_t len);
long net_write(net_conn* nc, const void* buf, size_t len);  // 0 for len 0
// 0, or -1 for the descriptor kind and unknown types.
int net_close(net_conn* nc);
void net_reset(net_conn* nc);  // clears the closed and stop flags
const char* net_err_str(net_conn* nc);
// Asks the ping three times and picks a request size from the mean round
// trip: 2 MiB below 2 ms, 64 KiB up to 100 ms, 16 KiB above. -1 when a ping
// fails.
int net_measure_rtt_bs(int (*ping)(void* arg), void* arg, double* rtt_ms);
// Makes the registered TLS provider's client configuration (nothing without
// one); 0.
int libnet_init();
// Frees it, then tears down the socket-event environment.
void libnet_exit();
// New memory loopback object, or null (freed by net_close).
void* net_mem_new();

// ---- TLS (net_tls.cpp) ----

// The connection layer speaks no TLS itself: the TLS library above it hands
// it these procedures at run time (libssl's ssl_net_register). A URL of the
// TLS list opened while none is registered fails; it never goes out in
// clear.
struct net_tls_ops {
  // Client handshake on the connected socket of nc; `host` is the name the
  // peer's certificate must carry. The session, or null with the reason in
  // nc->err and *perr set to -52 when the peer closed during the handshake
  // (worth one retry), else -1.
  void* (*connect)(net_conn* nc, const char* host, int* perr);
  // Close-notify, then frees the session; 0.
  int (*session_free)(void* session);
  // Makes (0) and frees the process-wide client configuration.
  int (*init)();
  void (*exit)();
};
// Installs the provider (null removes it); the table must outlive its use.
void net_set_tls_ops(const net_tls_ops* ops);
// The provider, or null when none is registered.
const net_tls_ops* net_get_tls_ops();
// TLS procedures of one connection, and the fallback for all.
void net_set_ssl_proc(net_conn* nc, net_io_proc read_proc, net_io_proc write_proc);
void net_set_global_ssl_proc(net_io_proc read_proc, net_io_proc write_proc);
long net_ssl_read_proc(net_conn* nc, void* buf, size_t len);
long net_ssl_write_proc(net_conn* nc, void* buf, size_t len);

// ---- TCP client (sock_cli.cpp) ----

// Connected socket to host:port (through the record's proxy when it names
// one) within the record's connect time-out, or null with errp filled.
os_socket sock_tcp_connect(const char* host, uint16_t port, net_conn_param* param, errp_rec* errp);
// Datagram socket connected to host:port, or null with errp filled.
os_socket sock_udp_open(const char* host, uint16_t port, errp_rec* errp);
int sock_close(os_socket sock);          // shutdown both ways and free; 0
int sock_kill(os_socket sock, int how);  // 0, or -1
long sock_send(os_socket sock, const void* buf, size_t len);
long sock_recv(os_socket sock, void* buf, size_t len);
long sock_usend(os_socket sock, const os_ipaddr* to, const void* buf, size_t len);
long sock_urecv(os_socket sock, os_ipaddr* from, void* buf, size_t len);

// ---- Socket read and write loops (net_sock.cpp) ----

// Exactly len bytes within the connection's time-out (counted from the call),
// honouring stop and abort: len; the count so far when the peer closed or
// the time-out passed; -1 on error, cancel, or after the peer had closed.
long net_sock_read(net_conn* nc, void* buf, size_t len);
long net_sock_write(net_conn* nc, const void* buf, size_t len);

// ---- Proxies (proxy_conf.cpp, sock_proxy.cpp) ----

// Chooses the proxy from a proxy URL, else a proxy name in the proxy file,
// else the http_proxy environment variable. 0 chosen, 1 none, -1 with errp.
int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_info* proxy, errp_rec* errp);
// conf_proxy_get with the proxy a URL's query names: "proxy_url" (Base64,
// as the command line stores it) and "proxy" (a name in the proxy file). A
// value that cannot be read whole is refused (-1 with errp): going direct
// instead would bypass the proxy the user asked for.
int conf_proxy_get_by_keys(const char* url, proxy_info* proxy, errp_rec* errp);
// Connects to the target through param->proxy; socket, or null with errp.
os_socket proxy_tcp_connect(const char* host, uint16_t port, net_conn_param* param, errp_rec* errp);

// The syslog output: RFC 3164 lines over UDP or TCP (octet-counted frames,
// RFC 6587), connected at the first line written; over TCP each address of
// the host is tried in turn.
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log_out.h"
#include "libpal/env/os_time.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_addrinfo.h"
#include "libpal/os/os_connect_each.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_socket.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

// user.notice: what a line goes out as when its name is not known.
constexpr int kFallback = 8 | 5;

struct name_val {
  const char* name;
  int value;
};

constexpr name_val kFacilities[] = {
    {"auth", 32},    {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},     {"kern", 0},
    {"lpr", 48},     {"mail", 16},     {"mark", 192},   {"news", 56},    {"security", 32}, {"syslog", 40},
    {"user", 8},     {"uucp", 64},     {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152},
    {"local4", 160}, {"local5", 168},  {"local6", 176}, {"local7", 184},
};
constexpr name_val kPriorities[] = {
    {"alert", 1}, {"crit", 2}, {"debug", 7},  {"emerg", 0}, {"err", 3},  {"error", 3},
    {"info", 6},  {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};

char g_host[128];
std::once_flag g_host_once;

const char* host_name() {
  std::call_once(g_host_once, [] {
    if (gethostname(g_host, sizeof g_host) != 0) g_host[0] = 0;
    g_host[sizeof g_host - 1] = 0;
    if (!g_host[0] || strcmp(g_host, "(none)") == 0) str_safecopy(g_host, sizeof g_host, "unknown");
  });
  return g_host;
}

template <size_t N>
int lookup(const char* text, const name_val (&table)[N]) {
  if (!text || !*text) return -1;
  if (isdigit(static_cast<unsigned char>(*text))) {
    int v = 0;
    const char* p = text;
    for (; *p && isdigit(static_cast<unsigned char>(*p)) && v < 100000; ++p) v = v * 10 + (*p - '0');
    if (*p) return -1;
    for (const auto& e : table)
      if (e.value == v) return v;
    return -1;
  }
  for (const auto& e : table)
    if (strcasecmp(e.name, text) == 0) return e.value;
  return -1;
}

// The facility-and-priority value of "facility.priority" or "priority".
int pri_value(const char* name) {
  char fac[64] = "user";
  const char* prio = name ? name : "";
  if (const char* dot = name ? strchr(name, '.') : nullptr) {
    str_sprintf_s(fac, sizeof fac, "%.*s", static_cast<int>(dot - name), name);
    prio = dot + 1;
  }
  const int f = lookup(fac, kFacilities);
  if (f < 0) {
    os_color_write_line(stderr, 0, "unknown facility name: %s\n", fac);
    return kFallback;
  }
  const int p = lookup(prio, kPriorities);
  if (p < 0) {
    os_color_write_line(stderr, 0, "unknown priority name: %s\n", prio);
    return kFallback;
  }
  return (p & 7) | (f & 0x3f8);
}

bool is_stream(int fd) {
  int type = 0;
  socklen_t n = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_STREAM;
}

// A datagram carries one message with its NUL. A stream has no message
// boundaries of its own: a daemon reading "<PRI>...NUL<PRI>..." takes the NUL
// and the next header as text of the first message. So over TCP each
// message goes out octet-counted ("LEN SP MSG"), without NUL or final line
// break, which also keeps a line break inside a message from starting a
// forged one.
long send_framed(int fd, const char* msg) {
  if (!is_stream(fd)) return static_cast<long>(send(fd, msg, strlen(msg) + 1, MSG_NOSIGNAL));
  size_t len = strlen(msg);
  while (len && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) --len;
  char frame[1600];
  const int head = snprintf(frame, sizeof frame, "%zu ", len);
  if (head <= 0 || static_cast<size_t>(head) + len > sizeof frame) return -1;
  memcpy(frame + head, msg, len);
  const size_t total = static_cast<size_t>(head) + len;
  size_t sent = 0;
  // A short write would shift every later frame: finish this one.
  for (int i = 0; sent < total && i < 64; ++i) {
    const ssize_t r = send(fd, frame + sent, total - sent, MSG_NOSIGNAL);
    if (r < 0) return -1;
    sent += static_cast<size_t>(r);
  }
  return sent == total ? static_cast<long>(sent) : -1;
}

struct fd_attempt {
  int socktype;
  int fd;
};

int connect_fd(const os_ipaddr* addr, int, void* user) {
  auto* t = static_cast<fd_attempt*>(user);
  alignas(sockaddr_storage) unsigned char sa[OS_SOCKADDR_MAXN];
  const int len = os_sockaddr_load(sa, addr);
  if (len <= 0) return OS_CONNECT_NEXT;
  const int fd = socket(reinterpret_cast<const sockaddr*>(sa)->sa_family, t->socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) return OS_CONNECT_NEXT;
  if (connect(fd, reinterpret_cast<const sockaddr*>(sa), static_cast<socklen_t>(len)) != 0) {
    close(fd);
    return OS_CONNECT_NEXT;
  }
  t->fd = fd;
  return OS_CONNECT_DONE;
}

}  // namespace

int syslog_name_lookup(const char* text, int table) {
  return table == SYSLOG_FACILITIES ? lookup(text, kFacilities) : lookup(text, kPriorities);
}

const char* syslog_prio_name(int level) {
  static const char* const names[] = {"panic", "alert", "crit", "error", "warn", "notice", "info", "debug"};
  if (level >= 0 && level <= 7) return names[level];
  return "debug";
}

int syslog_open(const char* host, const char* port, log_net_transport transport) {
  log2_echo("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
  host_name();
  const struct {
    log_net_transport transport;
    int socktype;
    const char* service;
  } passes[] = {{LOG_NET_UDP, SOCK_DGRAM, "syslog"}, {LOG_NET_TCP, SOCK_STREAM, "syslog-conn"}};
  for (const auto& pass : passes) {
    if (pass.transport != transport) continue;
    const char* service = port ? port : pass.service;
    const bool stream = pass.socktype == SOCK_STREAM;
    // A datagram socket connects without a word from the peer: only a
    // stream can tell that the next address should be tried.
    os_ipaddr addrs[OS_ADDRINFO_MAXN];
    const int n = os_addrinfo_list(host, service, OS_AF_NONE, stream, addrs, stream ? OS_ADDRINFO_MAXN : 1);
    if (n <= 0) {
      if (n == EAI_SYSTEM) perror("getaddrinfo");
      os_color_write_line(stderr, 0, "failed to resolve name %s port %s\n", host ? host : "", service);
      return -1;
    }
    fd_attempt t{pass.socktype, -1};
    // A blocking connect, as the logger always made it: no time-out but
    // the system's.
    if (os_connect_each(addrs, n, -1, connect_fd, &t) >= 0) return t.fd;
  }
  os_color_write_line(stderr, 0, "failed to connect to %s port %s\n", host ? host : "", port ? port : "");
  return -1;
}

long syslog_write(log2_ctx* lg, int fd, const char* name, const char* tag, const char* line) {
  if (!line) line = "";
  const uint32_t prefix = lg ? lg->prefix : 0;
  // The header carries the time: drop the line's own.
  size_t skip = 0;
  if (prefix & LOG_PREFIX_TIME)
    skip = 9;
  else if (prefix & LOG_PREFIX_TIME_MS)
    skip = 13;
  if (strlen(line) >= skip) line += skip;

  os_timespec now{};
  log2_now(&now);
  const time_t t = static_cast<time_t>(now.sec);
  char ct[64] = {};
  struct tm tm {};
  localtime_r(&t, &tm);
  asctime_r(&tm, ct);
  char pid[32];
  str_sprintf_s(pid, sizeof pid, "[%d]", os_process_id());
  char msg[1536];
  str_sprintf_s2(msg, sizeof msg, "<%d>%.15s %.32s %.64s%s: %.800s", pri_value(name), ct + 4, host_name(),
                 tag ? tag : "<someone>", pid, line);
  return send_framed(fd, msg);
}

int log_net_open(log_net* net, const char* url) {
  net->state = LOG_NET_OFF;
  char shown[URL_BUF_SIZE];
  url_safe_hide_key(url ? url : "", shown);
  log2_echo("log_net_open [%s]\n", shown);
  str_safecopy_trunc(net->url, sizeof net->url, shown);
  parsed_url u(url ? url : "");
  if (u.rc != 0 || !u.url.host[0]) {
    log2_printf(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, "log_net_open", "url_parser %s failed\n", shown);
    return -1;
  }
  net->transport = strcmp(u.url.protocol, "tcp") == 0 ? LOG_NET_TCP : LOG_NET_UDP;
  str_safecopy_trunc(net->host, sizeof net->host, u.url.host);
  net->port = u.url.port;
  if (net->fd > 0) close(net->fd);
  net->fd = 0;
  net->state = LOG_NET_CONFIGURED;
  return 0;
}

int log_net_connect(log_net* net) {
  char port[16];
  if (net->port) str_sprintf_s(port, sizeof port, "%d", net->port);
  const int fd = syslog_open(net->host, net->port ? port : nullptr, net->transport);
  if (net->fd > 0) close(net->fd);
  net->fd = fd;
  return fd;
}

int log_net_close(log_net* net) {
  if (net->fd > 0) close(net->fd);
  net->fd = 0;
  net->state = LOG_NET_OFF;
  return 0;
}

int log_net_write(log_net* net, uint32_t flags, const char* tag, const char* line, int) {
  if (net->state == LOG_NET_OFF) return 0;
  if (net->state == LOG_NET_CONFIGURED) {
    log_net_connect(net);
    net->state = LOG_NET_ATTEMPTED;
  }
  char name[32];
  str_sprintf_s(name, sizeof name, "user.%s", syslog_prio_name(static_cast<int>(flags & 0xff)));
  long r = net->fd > 0 ? syslog_write(net->owner, net->fd, name, tag, line) : -1;
  if (r < 0 && log_net_connect(net) > 0) {
    r = syslog_write(net->owner, net->fd, name, tag, line);
    if (r < 0) os_color_write_line(stderr, 0, "syslog_write %s err\n", net->url);
  }
  return static_cast<int>(r);
}

const char* log_net_get_url(const log_net* net) { return net->url; }

// The syslog output against socat listening on loopback, and the record
// output against a UDP socket, its packets decoded by tests/support/bsv_ref.py.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/libnet/net_ports.h"
#include "libbsv/bsv_net.h"
#include "liblog/log2.h"
#include "liblog/log_out.h"
#include "libpal/env/os_time.h"
#include "support/hosts_ns.h"
#include "support/test_util.h"

namespace {

// 2026-12-04 13:05:09 UTC: a day of the month below 10.
void fixed_now(os_timespec* t) {
  t->sec = 1796389509;
  t->nsec = 0;
}

void* num(intptr_t v) { return reinterpret_cast<void*>(v); }

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int free_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// True once /proc/net/<proto> lists a socket bound to 127.0.0.1:port (in
// the state given for TCP: 0A listening).
// Only the local address column counts: another test's connection may
// have this port as its own or its peer's, and socat would then fail to
// bind while the port seemed taken by it.
bool bound(const char* proto, int port) {
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  const bool tcp = strcmp(proto, "tcp") == 0;
  std::istringstream lines(slurp(std::string("/proc/net/") + proto));
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    if (!(f >> slot >> local >> remote >> state)) continue;
    if (local == want && (!tcp || state == "0A")) return true;
  }
  return false;
}

class Socat {
 public:
  Socat(const std::string& listen, const std::string& out) {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("socat", "socat", "-u", listen.c_str(), ("OPEN:" + out + ",creat,append").c_str(), nullptr);
      _exit(127);
    }
  }
  ~Socat() { stop(); }
  bool wait_bound(const char* proto, int port) {
    return wait_until([&] { return bound(proto, port); });
  }
  // Waits (bounded) for socat to end by itself; kills it after that.
  void wait_end() {
    wait_until([this] {
      if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      return pid_ <= 0;
    });
    stop();
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string host_name() {
  char h[128] = {};
  gethostname(h, sizeof h - 1);
  return h[0] && strcmp(h, "(none)") != 0 ? h : "unknown";
}

std::string wait_file(const std::string& p, size_t min_size) {
  std::string d;
  wait_until([&] { return (d = slurp(p)).size() >= min_size; });
  return d;
}

class LogNet : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    log2_set_time_source(fixed_now);
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    lg_ = log2_new();
    log2_ioctl(lg_, LOG2_CTL_CONSOLE_ON, num(0), 0);
    log2_ioctl(lg_, LOG2_CTL_PREFIX, num(LOG_PREFIX_TIME | LOG_PREFIX_FUNC), 0);
    log2_set_level(lg_, LOG2_VERB);
  }
  void TearDown() override {
    if (lg_) log2_exit(lg_);
    log2_set_time_source(nullptr);
  }
  // What the receiver must get for a line: <PRI>, the time, the host, the
  // tag with the process id, the line without its time prefix, and a NUL.
  std::string want(int pri, const std::string& text) const {
    std::string line("<");
    line.append(std::to_string(pri)).append(">Dec  4 13:05:09 ").append(host_name()).append(" tg[");
    line.append(std::to_string(getpid())).append("]: ").append(text).append(1, '\0');
    return line;
  }
  log2_ctx* lg_ = nullptr;
  temp_dir tmp_{"zq_lognet"};
  std::string dir_;
};

}  // namespace

TEST_F(LogNet, SyslogOverUdpCarriesThePriorityOfEachLevel) {
  const int port = free_port(SOCK_DGRAM);
  const std::string out = dir_ + "/udp.out";
  Socat rx("UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1", out);
  ASSERT_TRUE(rx.wait_bound("udp", port));
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_SYSLOG_URL, ("udp://127.0.0.1:" + std::to_string(port)).c_str(), 0), 0);
  log2_ioctl(lg_, LOG2_CTL_SYSLOG_ON, num(1), 0);
  log2_printf(lg_, LOG2_ERR, "tg", "a.cpp", 1, "fn", "an error");
  log2_printf(lg_, LOG2_VERB, "tg", "a.cpp", 1, "fn", "chatter");
  log2_printf(lg_, LOG2_WARN, "tg", "a.cpp", 1, "fn", "careful");
  const std::string expected = want(11, "fn(): an error\n") + want(15, "fn(): chatter\n") + want(12, "fn(): careful\n");
  const std::string got = wait_file(out, expected.size());
  rx.stop();
  EXPECT_EQ(got, expected);
}

TEST_F(LogNet, SyslogOverTcpIsOctetCountedAndTheMillisecondPrefixDropped) {
  const int port = free_port(SOCK_STREAM);
  const std::string out = dir_ + "/tcp.out";
  Socat rx("TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", out);
  ASSERT_TRUE(rx.wait_bound("tcp", port));
  log2_ioctl(lg_, LOG2_CTL_PREFIX, num(LOG_PREFIX_TIME_MS), 0);
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_SYSLOG_URL, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), 0), 0);
  log2_ioctl(lg_, LOG2_CTL_SYSLOG_ON, num(1), 0);
  log2_printf(lg_, LOG2_INFO, "tg", "a.cpp", 1, "fn", "over tcp");
  log2_printf(lg_, LOG2_NOTI, "tg", "a.cpp", 1, "fn", "second");
  auto frame = [&](int pri, const std::string& text) {
    std::string m = want(pri, text);
    m.resize(m.size() - 2);  // neither the NUL nor the line break
    return std::to_string(m.size()) + " " + m;
  };
  const std::string expected = frame(14, "over tcp\n") + frame(13, "second\n");
  log2_exit(lg_);  // closes the connection: socat ends
  lg_ = nullptr;
  rx.wait_end();
  EXPECT_EQ(slurp(out), expected);
}

TEST_F(LogNet, UnknownFacilityOrPriorityFallsBackToUserNotice) {
  const int port = free_port(SOCK_DGRAM);
  const std::string out = dir_ + "/names.out";
  Socat rx("UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1", out);
  ASSERT_TRUE(rx.wait_bound("udp", port));
  const int fd = syslog_open("127.0.0.1", std::to_string(port).c_str(), LOG_NET_UDP);
  ASSERT_GE(fd, 0);
  const struct {
    const char* name;
    int pri;
  } rows[] = {{"bogus.info", 13}, {"user.bogus", 13}, {"", 13},       {"local7.debug", 191},
              {"err", 11},        {"mail.3", 19},      {"kern.emerg", 0}, {"AUTH.Warning", 36}};
  std::string expected;
  for (const auto& r : rows) {
    EXPECT_GT(syslog_write(nullptr, fd, r.name, "tg", "x\n"), 0) << r.name;
    expected += want(r.pri, "x\n");
  }
  close(fd);
  const std::string got = wait_file(out, expected.size());
  rx.stop();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(syslog_name_lookup("local3", SYSLOG_FACILITIES), 152);
  EXPECT_EQ(syslog_name_lookup("152", SYSLOG_FACILITIES), 152);
  EXPECT_EQ(syslog_name_lookup("152x", SYSLOG_FACILITIES), -1);
  EXPECT_EQ(syslog_name_lookup("9", SYSLOG_FACILITIES), -1);
  EXPECT_EQ(syslog_name_lookup(nullptr, SYSLOG_PRIORITIES), -1);
  EXPECT_EQ(syslog_name_lookup("NONE", SYSLOG_PRIORITIES), 16);
}

TEST_F(LogNet, SyslogUrlErrorsAndNoReceiver) {
  EXPECT_EQ(log2_ioctl(lg_, LOG2_CTL_SYSLOG_URL, "udp://[::1", 0), -1);
  log_net net{};
  EXPECT_EQ(log_net_write(&net, LOG2_ERR, "tg", "x", 1), 0);  // not configured
  // A TCP target with nobody listening: the line is lost, reported on
  // standard error, and the call returns.
  ASSERT_EQ(log_net_open(&net, ("tcp://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM))).c_str()), 0);
  stderr_capture cap;
  EXPECT_LT(log_net_write(&net, LOG2_ERR, "tg", "x", 1), 0);
  EXPECT_NE(cap.text().find("failed to connect to 127.0.0.1"), std::string::npos);
  log_net_close(&net);
}

// syslog over TCP to a name whose first address (::1) refuses: the next one
// (127.0.0.1, where the receiver listens) takes the line. Over UDP nothing
// tells a wrong address, so the first one stays.
TEST_F(LogNet, SyslogToANameTriesItsAddressesOverTcpOnly) {
  net_peer receiver(nullptr, 0, 4);  // accepted below, once the child is done
  const int port = receiver.port();
  closed_port refuse(AF_INET6, port);
  ASSERT_TRUE(refuse.bound);
  const auto got = with_hosts("::1 zq-two.test\n127.0.0.1 zq-two.test\n", [port] {
    std::string out;
    for (const auto transport : {LOG_NET_TCP, LOG_NET_UDP}) {
      const int fd = syslog_open("zq-two.test", std::to_string(port).c_str(), transport);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      char text[64] = "none";
      if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        const void* ip = peer.ss_family == AF_INET6
                             ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
        inet_ntop(peer.ss_family, ip, text, sizeof text);
      }
      if (fd >= 0 && transport == LOG_NET_TCP) syslog_write(nullptr, fd, "user.info", "tg", "over tcp\n");
      if (fd >= 0) close(fd);
      out += std::string(text) + " ";
    }
    return out + std::to_string(getpid());
  });
  if (!got) GTEST_SKIP() << "no private mount namespace here";
  const size_t sp = got->rfind(' ');
  ASSERT_NE(sp, std::string::npos) << *got;
  EXPECT_EQ(got->substr(0, sp), "127.0.0.1 ::1");
  pollfd p{receiver.listen_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kHangMs), 1);
  const int c = accept(receiver.listen_fd(), nullptr, nullptr);
  std::string frame;
  char buf[512];
  for (ssize_t r; (r = recv(c, buf, sizeof buf, 0)) > 0;) frame.append(buf, static_cast<size_t>(r));
  close(c);
  // The child's line: its own process id; a frame carries no NUL.
  std::string body = want(14, "over tcp");
  body.pop_back();
  const std::string pid = "[" + std::to_string(getpid()) + "]";
  body.replace(body.find(pid), pid.size(), "[" + got->substr(sp + 1) + "]");
  EXPECT_EQ(frame, std::to_string(body.size()) + " " + body);
}

namespace {

class UdpRx {
 public:
  UdpRx() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~UdpRx() { close(fd_); }
  int port() const { return port_; }
  // One datagram within 5 s, or "".
  std::string recv_one() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    char buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string decode(const std::string& pkt, const char* key) {
  const std::string ref = slurp(test_data_path("support/bsv_ref.py"));
  std::string k = key ? std::string("b'") + key + "'" : "None";
  return run_python(ref + "\np = packet(bytes.fromhex('" + hex(pkt) + "'), " + k +
                    ")\nprint(p[0], p[14], p[15], p[19], p[20], sep='|')\n");
}

}  // namespace

TEST_F(LogNet, RecordsReachAUdpCollector) {
  for (const char* scheme : {"udp", "udps"}) {
    UdpRx rx;
    ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_BSV_URL, (std::string(scheme) + "://127.0.0.1:" + std::to_string(rx.port())).c_str(), 0), 0);
    const bool scrambled = strcmp(scheme, "udps") == 0;
    // The first record is held until the thread "bsvnet" has the socket.
    log2_printf(lg_, LOG2_WARN | LOG2_F_BSV, "tg", "a.cpp", 7, "fn", "first");
    const std::string first = rx.recv_one();
    ASSERT_FALSE(first.empty()) << scheme;
    EXPECT_EQ((first[3] & 4) != 0, scrambled);
    const char* key = scrambled ? "zqdd-bsv-log-key" : nullptr;
    EXPECT_EQ(decode(first, key), "6|4|tg|fn|first\n");
    // Now the socket is open: each record goes out at once.
    for (int i = 0; i < 3; ++i)
      log2_printf(lg_, LOG2_ERR | LOG2_F_BSV, "tg", "a.cpp", 7, "fn", "next %d", i);
    log2_printf(lg_, LOG2_ERR, "tg", "a.cpp", 7, "fn", "not a record: no record flag");
    log2_printf(lg_, LOG2_ERR | LOG2_F_BSV, "net", "a.cpp", 7, "fn", "never: the tag net");
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(decode(rx.recv_one(), key), "6|3|tg|fn|next " + std::to_string(i) + "\n");
    log2_printf(lg_, LOG2_ERR | LOG2_F_BSV, "tg", "a.cpp", 7, "fn", "last");
    EXPECT_EQ(decode(rx.recv_one(), key), "6|3|tg|fn|last\n");
  }
  bsv_net_set_scramble(0);
}

// The thread "bsvnet" may still be resolving and opening when the logger
// goes: freeing waits for it, so it never writes into freed memory (the
// sanitizer reports the use after free otherwise).
TEST(LogNetBsv, LoggerFreedWhileTheSenderThreadRuns) {
  for (int i = 0; i < 30; ++i) {
    log2_ctx* lg = log2_new();
    ASSERT_NE(lg, nullptr);
    log2_ioctl(lg, LOG2_CTL_CONSOLE_ON, num(0), 0);
    ASSERT_EQ(log2_ioctl(lg, LOG2_CTL_BSV_URL, "udp://localhost:9", 0), 0);
    log2_printf(lg, LOG2_ERR | LOG2_F_BSV, "tg", "a.cpp", 7, "fn", "pending %d", i);
    log2_exit(lg);
  }
}

namespace {

// rsyslogd on loopback with imudp and imtcp and a configuration of its own;
// every message it takes lands in out.log as "PRI|HOST|TAG|MSG".
class Rsyslog {
 public:
  explicit Rsyslog(const std::string& dir) : dir_(dir) {
    udp_ = free_port(SOCK_DGRAM);
    tcp_ = free_port(SOCK_STREAM);
    std::ofstream c(dir + "/rsyslog.conf");
    c << "global(workDirectory=\"" << dir << "\")\n"
      << "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
      << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp_ << "\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcp_ << "\")\n"
      << "template(name=\"t\" type=\"string\" string=\"%pri%|%hostname%|%syslogtag%|%msg%\\n\")\n"
      << "action(type=\"omfile\" file=\"" << dir << "/out.log\" template=\"t\")\n";
    c.close();
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", (dir + "/rsyslog.conf").c_str(), "-i",
            (dir + "/rsyslog.pid").c_str(), nullptr);
      _exit(127);
    }
  }
  ~Rsyslog() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const {
    return wait_until([this] { return bound("udp", udp_) && bound("tcp", tcp_); });
  }
  int udp() const { return udp_; }
  int tcp() const { return tcp_; }
  // The lines received, once there are at least n (bounded wait).
  std::string lines(size_t n) const {
    std::string t;
    wait_until([&] {
      t = slurp(dir_ + "/out.log");
      return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= n;
    });
    return t;
  }

 private:
  std::string dir_;
  int udp_ = 0, tcp_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

// A syslog daemon, not a byte comparison, is the judge of the framing: over
// TCP each message must arrive whole with its own PRI, host and tag.
TEST_F(LogNet, RsyslogReadsEveryLineOverUdpAndTcp) {
  Rsyslog rs(dir_);
  ASSERT_TRUE(rs.ready());
  const std::string host = host_name();
  const std::string tag = "tg[" + std::to_string(getpid()) + "]:";
  for (const char* scheme : {"udp", "tcp"}) {
    const int port = strcmp(scheme, "udp") == 0 ? rs.udp() : rs.tcp();
    ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_SYSLOG_URL, (std::string(scheme) + "://127.0.0.1:" + std::to_string(port)).c_str(), 0), 0);
    log2_ioctl(lg_, LOG2_CTL_SYSLOG_ON, num(1), 0);
    log2_printf(lg_, LOG2_ERR, "tg", "a.cpp", 1, "fn", "%s one", scheme);
    log2_printf(lg_, LOG2_INFO, "tg", "a.cpp", 1, "fn", "%s two", scheme);
    log2_printf(lg_, LOG2_WARN, "tg", "a.cpp", 1, "fn", "%s three", scheme);
  }
  log2_exit(lg_);
  lg_ = nullptr;
  std::string expected;
  for (const char* scheme : {"udp", "tcp"}) {
    const std::string s = scheme;
    expected += "11|" + host + "|" + tag + "| fn(): " + s + " one\n";
    expected += "14|" + host + "|" + tag + "| fn(): " + s + " two\n";
    expected += "12|" + host + "|" + tag + "| fn(): " + s + " three\n";
  }
  const std::string got = rs.lines(6);
  // UDP and TCP arrive on two inputs: compare each transport's lines in order.
  auto only = [](const std::string& text, const std::string& word) {
    std::string r;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.find(word) != std::string::npos) r += l + "\n";
    return r;
  };
  EXPECT_EQ(only(got, "udp"), only(expected, "udp"));
  EXPECT_EQ(only(got, "tcp"), only(expected, "tcp"));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 6) << got;
}

// A host or a facility or priority name that carries a line break or a tab
// is shown with them by name: the console line stays the output's own.
TEST_F(LogNet, NamesOnTheConsoleShowLineBreaksAndTabsByName) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  const struct {
    const char* name;
    std::string want;
  } rows[] = {
      {"bo\ngus.info", "unknown facility name: bo\\ngus\n"},
      {"user.bo\tgus\n2026-12-16 error: FORGED",
       "unknown priority name: bo\\tgus\\n2026-12-16 error: FORGED\n"},
  };
  for (const auto& r : rows) {
    stderr_capture cap;
    EXPECT_GT(syslog_write(nullptr, pair[0], r.name, "tg", "x\n"), 0) << r.want;
    EXPECT_EQ(cap.text(), r.want);
  }
  close(pair[0]);
  close(pair[1]);
  stderr_capture cap;
  EXPECT_EQ(syslog_open("bad\nhost\tx", "514", LOG_NET_UDP), -1);
  EXPECT_EQ(cap.text(), "failed to resolve name bad\\nhost\\tx port 514\n");
}

// The socket event server with python clients on loopback.
#include "libnet/sock_event.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "libnet/sock_event_priv.h"
#include "libpal/env/tid_name.h"
#include "libpal/network/ipaddr.h"
#include "support/test_util.h"

namespace {

const char kClient[] = R"(
import socket, sys, threading
port, mode, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
out = [None] * n
def until_eof(s):
    data = b''
    for _ in range(1000):
        b = s.recv(4096)
        if not b:
            return data, 'closed'
        data += b
    return data, 'open'
def one(i):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    try:
        if mode == 'echo':
            msg = b'hello %d' % i
            s.sendall(msg)
            got = b''
            while len(got) < len(msg):
                b = s.recv(4096)
                if not b: break
                got += b
            s.shutdown(socket.SHUT_WR)
            rest, state = until_eof(s)
            out[i] = '%d %s %s' % (i, (got + rest).decode(), state)
        elif mode == 'silent':
            out[i] = '%d %s' % (i, until_eof(s)[1])
        elif mode == 'idle':
            s.sendall(b'ping')
            data, state = until_eof(s)
            out[i] = '%d %s %s' % (i, data.decode(), state)
    except socket.timeout:
        out[i] = '%d timeout' % i
    finally:
        s.close()
ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
for t in ts: t.start()
for t in ts: t.join()
print('\n'.join(out))
)";

// Counts its calls in *user, which the test reads while the server's thread
// may still be calling.
int echo_handler(os_socket sock, uint32_t, void* user) {
  ++*static_cast<std::atomic<int>*>(user);
  char buf[4096];
  const long n = os_socket_recv(sock, buf, sizeof buf);
  if (n > 0) return os_socket_send_all(sock, buf, static_cast<size_t>(n)) ? 0 : -1;
  if (n == 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;  // end of stream or error: remove (and close) the socket
}

class SockEvent : public testing::Test {
 protected:
  void SetUp() override {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd_, 16), 0);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    std::ofstream(dir_ + "/client.py") << kClient;
    sock_env_init();
  }
  void TearDown() override {
    sock_env_exit();
    sock_event_timeouts none{};
    sock_event_set_timeouts(&none);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(lfd_);
  }
  void start_clients(const char* mode, int n) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open((dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      execl("/usr/bin/python3", "python3", (dir_ + "/client.py").c_str(), std::to_string(port_).c_str(), mode,
            std::to_string(n).c_str(), nullptr);
      _exit(127);
    }
  }
  // Accepts n connections (each within 10 s) and hands them to the server.
  void serve(int n, std::atomic<int>* calls) {
    for (int i = 0; i < n; ++i) {
      pollfd p{lfd_, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      const int fd = accept(lfd_, nullptr, nullptr);
      ASSERT_GE(fd, 0);
      ASSERT_NE(sock_add_event(os_socket_from_fd(fd), OS_POLLER_EV_READ, echo_handler, calls), nullptr);
    }
  }
  // What the clients printed once they all ended (within 30 s).
  std::string clients_out() {
    for (int i = 0; i < 1500 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        pid_ = -1;
      else
        usleep(20000);
    }
    std::ifstream f(dir_ + "/out.txt");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  int lfd_ = -1, port_ = 0;
  pid_t pid_ = -1;
  temp_dir tmp_{"zq_sockev"};
  std::string dir_;
};

}  // namespace

TEST(SockEventNoServer, ExitWithoutStartAndAddWithoutServer) {
  sock_env_exit();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Refused without a server, and the socket is closed rather than leaked.
  EXPECT_EQ(sock_add_event(os_socket_from_fd(sv[0]), OS_POLLER_EV_READ, echo_handler, nullptr), nullptr);
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
  close(sv[1]);
}

TEST_F(SockEvent, EchoesForManyClientsAndClosesEachAtItsEnd) {
  std::atomic<int> calls{0};
  start_clients("echo", 6);
  serve(6, &calls);
  // Each client saw its echo, then the server closed the socket once the
  // client had ended its side.
  EXPECT_EQ(clients_out(),
            "0 hello 0 closed\n1 hello 1 closed\n2 hello 2 closed\n3 hello 3 closed\n4 hello 4 closed\n"
            "5 hello 5 closed\n");
  EXPECT_GE(calls.load(), 12);
}

TEST_F(SockEvent, SilentConnectionsAreDroppedAfterTheFirstReceiveTimeout) {
  sock_event_timeouts t{300, 0, 0, 0};
  sock_event_set_timeouts(&t);
  std::atomic<int> calls{0};
  start_clients("silent", 3);
  serve(3, &calls);
  EXPECT_EQ(clients_out(), "0 closed\n1 closed\n2 closed\n");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(SockEvent, IdleConnectionsAreDroppedAfterTheIdleTimeout) {
  sock_event_timeouts t{0, 300, 0, 0};
  sock_event_set_timeouts(&t);
  std::atomic<int> calls{0};
  start_clients("idle", 2);
  serve(2, &calls);
  EXPECT_EQ(clients_out(), "0 ping closed\n1 ping closed\n");
}

TEST_F(SockEvent, RemovalOnRequestClosesTheSocketAndStopJoins) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<int> calls{0};
  sock_ectx* ctx = sock_add_event(os_socket_from_fd(sv[0]), OS_POLLER_EV_READ, echo_handler, &calls);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(write(sv[1], "abc", 3), 3);
  pollfd p{sv[1], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[8] = {};
  ASSERT_EQ(read(sv[1], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  sock_del_event_proc(ctx);
  // The server's end closes: the peer reads the end of the stream.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 0);
  close(sv[1]);
  // A socket still registered when the server stops is closed too.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_NE(sock_add_event(os_socket_from_fd(sv[0]), OS_POLLER_EV_READ, echo_handler, &calls), nullptr);
  sock_env_exit();
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  p.fd = sv[1];
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 0);
  close(sv[1]);
}

namespace {
// The listening socket of a test as a socket handle of its own.
os_socket listen_handle(int lfd) { return os_socket_from_fd(dup(lfd)); }

struct accepted {
  std::mutex lock;
  std::vector<std::string> peers;
  std::vector<std::string> threads;
  std::atomic<int> echo_calls{0};
};

int accept_to_echo(os_socket sock, const os_ipaddr* peer, void* user, sock_ectx* ctx, uint32_t events) {
  auto* a = static_cast<accepted*>(user);
  char text[128] = {};
  os_ipaddr_cstr(peer, text, sizeof text);
  {
    std::lock_guard<std::mutex> l(a->lock);
    a->peers.push_back(text);
  }
  EXPECT_EQ(ctx->type, SOCKET_TYPE_LISTEN);
  EXPECT_EQ(events & OS_POLLER_EV_READ, OS_POLLER_EV_READ);
  EXPECT_NE(sock_add_event(sock, OS_POLLER_EV_READ, echo_handler, &a->echo_calls), nullptr);
  return 0;
}

void echo_work(os_socket sock, void* user) {
  auto* a = static_cast<accepted*>(user);
  char name[64] = {};
  os_thread_name_get(name, sizeof name);
  {
    std::lock_guard<std::mutex> l(a->lock);
    a->threads.push_back(name);
  }
  os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_BLOCK, 1);
  char buf[4096];
  // Until the client ends its side; bounded by the client's own time-out.
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = recv(os_socket_fd(sock), buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!os_socket_send_all(sock, buf, static_cast<size_t>(n))) break;
  }
  os_socket_exit(&sock);
}
}  // namespace

TEST_F(SockEvent, ListeningSocketsHandOutTheirConnections) {
  // With a handler, each accepted socket goes to it (here on to an echo
  // data socket); without one, to the work procedure on a detached thread.
  struct row {
    sock_conn_fn handler;
    sock_work_fn work;
    const char* name;
  } rows[] = {{accept_to_echo, nullptr, "lst"}, {nullptr, echo_work, "echo"}};
  for (const row& r : rows) {
    accepted a;
    sock_ectx* ctx = sock_add_listen(listen_handle(lfd_), r.name, r.handler, r.work, &a);
    ASSERT_NE(ctx, nullptr);
    start_clients("echo", 3);
    EXPECT_EQ(clients_out(), "0 hello 0 closed\n1 hello 1 closed\n2 hello 2 closed\n") << r.name;
    sock_env_exit();  // stops accepting before the next row
    sock_env_init();
    std::lock_guard<std::mutex> l(a.lock);
    if (r.handler) {
      ASSERT_EQ(a.peers.size(), 3u);
      for (const auto& p : a.peers) EXPECT_EQ(p.rfind("127.0.0.1:", 0), 0u) << p;
    } else {
      ASSERT_EQ(a.threads.size(), 3u);
      // Registered names carry a suffix of their own after the given name.
      for (const auto& t : a.threads) EXPECT_EQ(t.rfind("echo_work", 0), 0u) << t;
    }
  }
}

TEST_F(SockEvent, GenericSocketGetsItsEventBitsAndThePeriodicHookRuns) {
  struct seen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> events{0};
    std::atomic<bool> null_peer{false};
  } g;
  std::atomic<int> ticks{0};
  sock_event_set_periodic([](void* u) { ++*static_cast<std::atomic<int>*>(u); }, &ticks);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto handler = [](os_socket sock, const os_ipaddr* peer, void* user, sock_ectx*, uint32_t events) {
    auto* s = static_cast<seen*>(user);
    char buf[16];
    recv(os_socket_fd(sock), buf, sizeof buf, MSG_DONTWAIT);
    s->null_peer = peer == nullptr;
    s->events = events;
    ++s->calls;
    return 0;
  };
  ASSERT_NE(sock_add_generic(os_socket_from_fd(sv[0]), OS_POLLER_EV_READ, handler, &g), nullptr);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  wait_until([&] { return g.calls.load() != 0; });
  EXPECT_GE(g.calls.load(), 1);
  EXPECT_EQ(g.events.load(), OS_POLLER_EV_READ);
  EXPECT_TRUE(g.null_peer.load());
  wait_until([&] { return ticks.load() != 0; });
  EXPECT_GE(ticks.load(), 1);
  sock_env_exit();  // before the records the handlers use go
  sock_event_set_periodic(nullptr, nullptr);
  close(sv[1]);
}

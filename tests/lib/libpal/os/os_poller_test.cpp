// The select poller and the UDP sender.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/os_udp.h"
#include "support/test_util.h"

namespace {
// Holds one (descriptor, event mask) pair per callback; a test passes its address as the user
// pointer at insert time and reads the list after the wait.
struct calls {
  std::vector<std::pair<int, uint32_t>> seen;  // descriptor, events
};

// Poller callback that appends the descriptor behind the object's handle and the events it got. It
// casts the user pointer to calls unchecked, so every entry waited on with it must be inserted
// with a calls pointer; the batch test inserts with nullptr and so uses its own callback.
void record(os_poller*, const os_poller_object* o, uint32_t ev, void* user) {
  static_cast<calls*>(user)->seen.emplace_back(os_socket_fd(o->handle), ev);
}

// Owns a poller created with 42, the value Basics reads back through os_poller_priv, and exits it
// at scope end so an ASSERT that leaves the test early does not leak it; a failed init leaves p
// null and is skipped.
struct poller_guard {
  os_poller* p = os_poller_init(42);
  ~poller_guard() {
    if (p) os_poller_exit(p);
  }
};

// A connected socket pair, closed when the test ends, also after a failed
// assertion.
struct pair_guard {
  os_socket s[2]{};
  // Members are initialised in declaration order, so s already exists when os_socket_pair fills
  // it; ok records whether both handles are now owned.
  bool ok = os_socket_pair(0x100, s) == 0;
  // Only a pair that was created is closed; after a failure the zeroed handles are left alone.
  ~pair_guard() {
    if (!ok) return;
    os_socket_exit(&s[0]);
    os_socket_exit(&s[1]);
  }
};

// A zero wait with nothing registered returns 0 without a callback, and a process object wrapping
// descriptor 0 gets 0 from both insert and remove, where the socket objects below get 1.
TEST(OsPoller, Basics) {
  poller_guard g;
  ASSERT_NE(g.p, nullptr);
  EXPECT_EQ(os_poller_priv(g.p), 42u);
  EXPECT_EQ(os_poller_type(g.p), 5);
  EXPECT_EQ(os_poller_support(g.p, OS_POLLER_EV_READ | OS_POLLER_EV_WRITE | OS_POLLER_EV_ONESHOT), 1);
  EXPECT_EQ(os_poller_support(g.p, 0x4), 0);
  calls c;
  EXPECT_EQ(os_poller_wait(g.p, record, 0), 0);
  EXPECT_TRUE(c.seen.empty());
  const os_poller_object proc{OS_POLLER_OBJECT_PROC, os_socket_from_fd(0)};
  EXPECT_EQ(os_poller_insert(g.p, &proc, OS_POLLER_EV_READ, &c), 0);
  EXPECT_EQ(os_poller_remove(g.p, &proc), 0);
}

// The one-shot entry fires once with the read bit alone and is then dropped: the four bytes stay
// unread, so a second pass that sees nothing shows the entry is gone rather than the socket being
// idle.
TEST(OsPoller, OneShotReadCallsOnceAndUnregisters) {
  poller_guard g;
  pair_guard pair;
  ASSERT_TRUE(pair.ok);
  os_socket* s = pair.s;
  calls c;
  const os_poller_object o{OS_POLLER_OBJECT_SOCK, s[1]};
  // Compared with its value before the insert, so the test does not assume the count starts at
  // zero.
  const uint32_t before = g.p->registered;
  ASSERT_EQ(os_poller_insert(g.p, &o, OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, &c), 1);
  EXPECT_EQ(g.p->registered, before + 1);
  EXPECT_EQ(os_socket_send(s[0], "data", 4), 4);
  EXPECT_EQ(os_poller_wait(g.p, record, 0), 0);
  ASSERT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(c.seen[0].first, os_socket_fd(s[1]));
  EXPECT_EQ(c.seen[0].second, OS_POLLER_EV_READ);
  EXPECT_EQ(g.p->registered, before);
  EXPECT_EQ(os_poller_wait(g.p, record, 0), 0);
  EXPECT_EQ(c.seen.size(), 1u);
}

TEST(OsPoller, WritableAndModify) {
  poller_guard g;
  pair_guard pair;
  ASSERT_TRUE(pair.ok);
  os_socket* s = pair.s;
  calls c;
  const os_poller_object o{OS_POLLER_OBJECT_SOCK, s[0]};
  ASSERT_EQ(os_poller_insert(g.p, &o, OS_POLLER_EV_WRITE, &c), 1);
  // A 0 wait is one pass: one callback for a socket that is always ready.
  EXPECT_EQ(os_poller_wait(g.p, record, 0), 0);
  ASSERT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(c.seen[0].second, OS_POLLER_EV_WRITE);
  c.seen.clear();
  // Switching s[0] to a read watch stops the callbacks, because nothing was sent towards s[0].
  EXPECT_EQ(os_poller_modify(g.p, &o, OS_POLLER_EV_READ, &c), 1);
  EXPECT_EQ(os_poller_wait(g.p, record, 0), 0);
  EXPECT_TRUE(c.seen.empty());
  EXPECT_EQ(os_poller_remove(g.p, &o), 1);
}

// An endless wait (-1) ends with 0 when another thread calls os_poller_spak and with -1 after
// os_poller_kill; with nothing registered neither produces a callback. The 100 ms sleeps let the
// main thread block in the wait first.
TEST(OsPoller, KillAndSpakFromAnotherThread) {
  poller_guard g;
  calls c;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    os_poller_spak(g.p);
  });
  EXPECT_EQ(os_poller_wait(g.p, record, -1), 0);
  t.join();
  std::thread k([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    os_poller_kill(g.p);
  });
  EXPECT_EQ(os_poller_wait(g.p, record, -1), -1);
  k.join();
  EXPECT_TRUE(c.seen.empty());
}

TEST(OsPoller, HighDescriptorsAreRefused) {
  // select()'s sets hold descriptors below 1024 only; a higher one must not
  // be written into them.
  poller_guard g;
  pair_guard pair;
  ASSERT_TRUE(pair.ok);
  os_socket* s = pair.s;
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 1100; the assertion confirms it
  // lies outside the select() range.
  const int high = fcntl(os_socket_fd(s[1]), F_DUPFD_CLOEXEC, 1100);
  ASSERT_GE(high, 1024);
  const os_poller_object o{OS_POLLER_OBJECT_SOCK, os_socket_from_fd(high)};
  calls c;
  // The high descriptor is refused with 0, so the byte sent next gives no callback.
  EXPECT_EQ(os_poller_insert(g.p, &o, OS_POLLER_EV_READ, &c), 0);
  EXPECT_EQ(os_socket_send(s[0], "x", 1), 1);
  EXPECT_EQ(os_poller_wait(g.p, record, 0), 0);
  EXPECT_TRUE(c.seen.empty());
  close(high);
}

// Inserting the same socket twice keeps one entry holding the later user pointer: the count rises
// by one and only b is called.
TEST(OsPoller, ReinsertReplacesTheEntry) {
  poller_guard g;
  pair_guard pair;
  ASSERT_TRUE(pair.ok);
  os_socket* s = pair.s;
  calls a, b;
  const os_poller_object o{OS_POLLER_OBJECT_SOCK, s[1]};
  const uint32_t before = g.p->registered;
  ASSERT_EQ(os_poller_insert(g.p, &o, OS_POLLER_EV_READ, &a), 1);
  ASSERT_EQ(os_poller_insert(g.p, &o, OS_POLLER_EV_READ, &b), 1);
  EXPECT_EQ(g.p->registered, before + 1);
  EXPECT_EQ(os_socket_send(s[0], "x", 1), 1);
  // A lambda without captures converts to the plain callback pointer; it removes the object inside
  // its own callback, and the count returning to its old value shows that removal during a wait
  // takes effect.
  EXPECT_EQ(os_poller_wait(g.p, [](os_poller* p, const os_poller_object* ob, uint32_t ev, void* u) {
              record(p, ob, ev, u);
              os_poller_remove(p, ob);
            }, 0), 0);
  EXPECT_TRUE(a.seen.empty());
  EXPECT_EQ(b.seen.size(), 1u);
  EXPECT_EQ(g.p->registered, before);
}

// With positive time-outs the wait loops until its time is used up: beside an always-writable
// socket it calls back on many passes, and with only an idle read watch it sleeps out the whole
// time.
TEST(OsPoller, PositiveWaitRunsByTheClock) {
  poller_guard g;
  pair_guard pair;
  ASSERT_TRUE(pair.ok);
  os_socket* s = pair.s;
  calls c;
  const os_poller_object o{OS_POLLER_OBJECT_SOCK, s[0]};
  ASSERT_EQ(os_poller_insert(g.p, &o, OS_POLLER_EV_WRITE, &c), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(os_poller_wait(g.p, record, 150), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // A wait that never looked at the clock would go on for ever beside a
  // ready socket; one that read it in seconds would take minutes.
  EXPECT_GE(ms, 148);  // the clock counts whole milliseconds
  EXPECT_LT(ms, 15000);
  // More than one callback shows the wait ran several passes instead of returning after the first.
  EXPECT_GT(c.seen.size(), 1u);
  // Idle sockets: the wait ends at its time-out, not before.
  EXPECT_EQ(os_poller_modify(g.p, &o, OS_POLLER_EV_READ, &c), 1);
  c.seen.clear();
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(os_poller_wait(g.p, record, 100), 0);
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count();
  EXPECT_GE(idle, 98);
  EXPECT_LT(idle, 10000);
  EXPECT_TRUE(c.seen.empty());
}

TEST(OsPoller, MoreThanABatchOfReadySockets) {
  // 600 always-writable descriptors: a pass delivers 512, the next pass
  // begins with the rest, and a spak sent meanwhile is not lost.
  poller_guard g;
  pair_guard pair;
  ASSERT_TRUE(pair.ok);
  os_socket* s = pair.s;
  std::vector<int> fds;
  for (int i = 0; i < 600; ++i) {
    const int fd = dup(os_socket_fd(s[0]));
    ASSERT_GE(fd, 0);
    // Each duplicate must lie below OS_POLLER_MAXN, or insert would refuse it as in
    // HighDescriptorsAreRefused.
    ASSERT_LT(fd, OS_POLLER_MAXN);
    fds.push_back(fd);
    const os_poller_object o{OS_POLLER_OBJECT_SOCK, os_socket_from_fd(fd)};
    ASSERT_EQ(os_poller_insert(g.p, &o, OS_POLLER_EV_WRITE, nullptr), 1);
  }
  std::vector<int> seen;
  // The user pointer is null here, so record cannot be used; count takes its list from the
  // poller's priv field.
  auto count = [](os_poller* p, const os_poller_object* o, uint32_t, void*) {
    static_cast<std::vector<int>*>(reinterpret_cast<void*>(os_poller_priv(p)))->push_back(os_socket_fd(o->handle));
  };
  // priv is a plain field; the address of the result list replaces the 42 set at init.
  g.p->priv = reinterpret_cast<uintptr_t>(&seen);
  // The spak is sent before the wait starts; the endless wait still returns after one full pass,
  // so the wake-up was kept.
  ASSERT_EQ(os_poller_spak(g.p), 0);
  EXPECT_EQ(os_poller_wait(g.p, count, -1), 0);  // the spak ends it after its pass
  EXPECT_EQ(seen.size(), 512u);
  EXPECT_EQ(os_poller_wait(g.p, count, 0), 0);
  // The second pass adds 512 more, 1024 in all: it starts with the 88 descriptors the first left
  // out (600 - 512) and then takes 424 from the beginning again.
  EXPECT_EQ(seen.size(), 1024u);
  std::vector<int> uniq(seen.begin(), seen.end());
  std::sort(uniq.begin(), uniq.end());
  uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
  EXPECT_EQ(uniq.size(), 600u);  // every descriptor had its turn
  for (int fd : fds) close(fd);
}

// The receiver binds to port 0 on loopback so the kernel picks a free port, and getsockname reads
// that port back for os_udp_open.
TEST(OsUdp, SendsToALoopbackReceiver) {
  const int rfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t n = sizeof(a);
  getsockname(rfd, reinterpret_cast<sockaddr*>(&a), &n);
  os_socket s = os_udp_open("127.0.0.1", ntohs(a.sin_port));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(os_udp_send(s, "record one", 10), 10);
  // A five-second receive time-out turns a lost datagram into a failed check instead of a hung
  // test.
  timeval tv{5, 0};
  setsockopt(rfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[64];
  EXPECT_EQ(recv(rfd, buf, sizeof(buf), 0), 10);
  EXPECT_EQ(std::string(buf, 10), "record one");
  os_udp_close(s);
  close(rfd);
}

// The level is raised to LOG2_VERB so the resolver failure is printed, and the old level is
// restored before the expectation runs; names under the reserved .invalid domain never resolve.
TEST(OsUdp, UnresolvableNameIsLogged) {
  const int level = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_VERB);
  stderr_capture cap;
  EXPECT_EQ(os_udp_open("zq-nonexistent.invalid", 5514), nullptr);
  const std::string text = cap.text();
  log2_set_level(nullptr, level);
  EXPECT_NE(text.find("failed to resolve name zq-nonexistent.invalid port 5514"), std::string::npos) << text;
}
}  // namespace

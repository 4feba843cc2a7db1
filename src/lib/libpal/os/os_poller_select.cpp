// The select() back-end of the poller. Descriptors at or above FD_SETSIZE
// are refused at insert: select()'s sets cannot hold them.
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_poller.h"

// Every descriptor below OS_POLLER_MAXN must fit in an fd_set.
static_assert(FD_SETSIZE >= OS_POLLER_MAXN, "select sets too small");

namespace {
// Caps the callbacks per pass and sizes the stack array in sel_wait.
constexpr int kMaxEvents = 512;

// Binary search over the list, which is sorted by descriptor. *at receives the index of the first
// entry whose fd is not lower than fd, even when there is no match: with fds {3,5,9}, looking up 6
// sets at=2 and returns null.
os_poller_entry* find(os_poller* p, int fd, uint32_t* at) {
  uint32_t lo = 0, hi = p->list_n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (p->list[mid].fd < fd)
      lo = mid + 1;
    else
      hi = mid;
  }
  *at = lo;
  return lo < p->list_n && p->list[lo].fd == fd ? &p->list[lo] : nullptr;
}

// Bits are cleared as well as set, so that a modify can drop an interest.
void set_bits(os_poller* p, int fd, uint32_t events) {
  if (events & OS_POLLER_EV_READ)
    FD_SET(fd, &p->rset);
  else
    FD_CLR(fd, &p->rset);
  if (events & OS_POLLER_EV_WRITE)
    FD_SET(fd, &p->wset);
  else
    FD_CLR(fd, &p->wset);
}

// The list is allocated on first use with room for OS_POLLER_MAXN entries. Inserting a descriptor
// that is already there only replaces its events and user.
int sel_insert(os_poller* p, const os_poller_object* object, uint32_t events, void* user) {
  const int fd = os_socket_fd(object->handle);
  if (fd < 0 || fd >= OS_POLLER_MAXN) {
    LOG_ERR("poller: descriptor %d out of range\n", fd);
    return 0;
  }
  if (!p->list) {
    p->list = static_cast<os_poller_entry*>(os_calloc(OS_POLLER_MAXN, sizeof(os_poller_entry)));
    if (!p->list) return 0;
  }
  uint32_t at = 0;
  os_poller_entry* e = find(p, fd, &at);
  if (!e) {
    if (p->registered >= OS_POLLER_MAXN) return 0;
    // Shifts the tail up one slot to keep the order: with at=1 and list_n=3, two entries move.
    memmove(&p->list[at + 1], &p->list[at], (p->list_n - at) * sizeof(os_poller_entry));
    e = &p->list[at];
    e->fd = fd;
    ++p->list_n;
    ++p->registered;
  }
  e->user = user;
  e->events = events;
  set_bits(p, fd, events);
  // max gives select() its nfds as max+1.
  if (fd > p->max) p->max = fd;
  return 1;
}

int sel_remove(os_poller* p, const os_poller_object* object) {
  const int fd = os_socket_fd(object->handle);
  // A descriptor outside the range cannot be registered, so there is nothing to remove.
  if (fd < 0 || fd >= OS_POLLER_MAXN) return 1;
  FD_CLR(fd, &p->rset);
  FD_CLR(fd, &p->wset);
  uint32_t at = 0;
  if (p->list && find(p, fd, &at)) {
    memmove(&p->list[at], &p->list[at + 1], (p->list_n - at - 1) * sizeof(os_poller_entry));
    --p->list_n;
    --p->registered;
  }
  // The last entry holds the highest descriptor; an empty list gives -1, so select gets nfds 0.
  p->max = p->list_n ? p->list[p->list_n - 1].fd : -1;
  return 1;
}

int sel_modify(os_poller* p, const os_poller_object* object, uint32_t events, void* user) {
  const int fd = os_socket_fd(object->handle);
  if (fd < 0 || fd >= OS_POLLER_MAXN) return 0;
  set_bits(p, fd, events);
  uint32_t at = 0;
  // Only a registered entry has its events and user updated.
  if (os_poller_entry* e = p->list ? find(p, fd, &at) : nullptr) {
    e->events = events;
    e->user = user;
  }
  return 1;
}

// A byte sent on pair[0] makes pair[1] readable, which ends a blocked select().
int make_pair(os_poller* p) {
  if (os_socket_pair(OS_SOCKET_STREAM, p->pair) != 0) {
    PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_pair error: ");
    // Both are nulled so that close_pair closes nothing.
    p->pair[0] = p->pair[1] = nullptr;
    return -1;
  }
  const os_poller_object o{OS_POLLER_OBJECT_SOCK, p->pair[1]};
  if (!sel_insert(p, &o, OS_POLLER_EV_READ, nullptr)) {
    PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_poller_select_insert error: ");
    return -1;
  }
  return 0;
}

void close_pair(os_poller* p) {
  if (p->pair[1]) {
    const os_poller_object o{OS_POLLER_OBJECT_SOCK, p->pair[1]};
    sel_remove(p, &o);
  }
  for (auto& s : p->pair)
    if (s) os_socket_exit(&s);
}

// Rebuilds the wake pair when reading from it has failed.
int os_poller_reset_pair(os_poller* p) {
  close_pair(p);
  return make_pair(p);
}

void sel_exit(os_poller* p) {
  close_pair(p);
  os_free(p->list);
  os_free(p);
}

// One byte per request: 'k' asks for a kill and 'p' for a spak.
int wake(os_poller* p, char byte) {
  CHK_ASSERT(p->pair[0], -1);
  return os_socket_send(p->pair[0], &byte, 1) == 1 ? 0 : -1;
}

int sel_kill(os_poller* p) { return wake(p, 'k'); }
int sel_spak(os_poller* p) { return wake(p, 'p'); }

struct poller_event {
  int fd;
  uint32_t events;
  void* user;
};

// The select() time-out of one pass: what is left of a positive wait,
// nothing for a 0 wait, no limit for a negative one.
timeval* pass_timeout(int ms, uint64_t start, timeval* tv) {
  // With ms=100 and 30 ms spent, left is 70 and tv is 0 s 70000 µs. Once spent reaches ms, the
  // time-out is zero and select() only polls.
  if (ms < 0) return nullptr;
  const uint64_t spent = os_time_ms() - start;
  const uint64_t left = spent >= static_cast<uint64_t>(ms) ? 0 : static_cast<uint64_t>(ms) - spent;
  tv->tv_sec = static_cast<time_t>(left / 1000);
  tv->tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
  return tv;
}

int sel_wait(os_poller* p, os_poller_event_fn fn, int ms) {
  const uint64_t start = os_time_ms();
  poller_event poller_events[kMaxEvents];
  // A 0 wait is one pass; a positive one runs until its time has passed,
  // however many passes ready sockets make; a negative one until a spak or
  // a kill.
  for (uint64_t pass = 0;; ++pass) {
    if (pass > 0 && ms == 0) return 0;
    if (pass > 0 && ms > 0 && os_time_ms() - start >= static_cast<uint64_t>(ms)) return 0;
    // select() overwrites the sets it is given, so it works on copies and the registered sets
    // survive.
    p->rset_work = p->rset;
    p->wset_work = p->wset;
    timeval tv{};
    const int r = select(p->max + 1, &p->rset_work, &p->wset_work, nullptr, pass_timeout(ms, start, &tv));
    if (r == 0) return 0;
    // An interrupted select ends the wait as a time-out does.
    if (r < 0) return errno == EINTR ? 0 : -1;
    int eventn = 0;
    int end = 0;  // 1 spak, 2 kill
    const int wake_fd = os_socket_fd(p->pair[1]);
    // The walk starts where the last full batch stopped, so that sockets
    // that stay ready cannot keep the ones after them waiting.
    uint32_t first = 0;
    // first becomes the index of resume_fd or the next higher descriptor. A resume_fd of 0 gives
    // index 0, the start.
    find(p, p->resume_fd, &first);
    p->resume_fd = 0;
    const uint32_t count = p->list_n;
    for (uint32_t k = 0; k < count; ++k) {
      // Wraps around: with count 5 and first 3, the walk visits 3, 4, 0, 1, 2.
      const os_poller_entry& e = p->list[(first + k) % count];
      if (e.fd == wake_fd) {
        if (!FD_ISSET(e.fd, &p->rset_work)) continue;
        char byte = 0;
        const long n = os_socket_recv(p->pair[1], &byte, 1);
        if (n != 1) {
          if (n == 0 && errno != 0) continue;  // nothing after all
          PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "recv ret=%ld error: ", n);
          // The wake pair is rebuilt and this wait ends without running the callbacks of this
          // pass.
          return os_poller_reset_pair(p) == 0 ? 0 : -1;
        }
        // Any byte other than 'k' counts as a spak.
        end = byte == 'k' ? 2 : 1;
        continue;
      }
      // A full batch: the rest stay ready and are met first by the next
      // pass; the walk goes on only to see the wake socket.
      uint32_t ev = 0;
      if (FD_ISSET(e.fd, &p->rset_work)) ev |= OS_POLLER_EV_READ;
      if (FD_ISSET(e.fd, &p->wset_work)) ev |= OS_POLLER_EV_WRITE;
      if (!ev) continue;
      if (eventn == kMaxEvents) {
        // Only the first ready socket past the cap is recorded, so the next pass starts there.
        if (p->resume_fd == 0) p->resume_fd = e.fd;
        continue;
      }
      int err = 0;
      socklen_t n = sizeof(err);
      // Reading SO_ERROR also clears the socket's pending error.
      if (getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err) ev |= OS_POLLER_EV_ERROR;
      // Callbacks run only after the walk, so insertions and removals they make do not disturb it.
      poller_events[eventn++] = {e.fd, ev | (e.events & OS_POLLER_EV_ONESHOT), e.user};
    }
    for (int i = 0; i < eventn; ++i) {
      const os_poller_object o{OS_POLLER_OBJECT_SOCK, os_socket_from_fd(poller_events[i].fd)};
      uint32_t ev = poller_events[i].events;
      if (ev & OS_POLLER_EV_ONESHOT) {
        // A oneshot entry is unregistered before its callback runs, and the flag is stripped from
        // what fn sees.
        sel_remove(p, &o);
        ev &= ~OS_POLLER_EV_ONESHOT;
      }
      fn(p, &o, ev, poller_events[i].user);
    }
    // A spak or kill takes effect only after this pass's callbacks have run; a kill returns -1.
    if (end) return end == 2 ? -1 : 0;
  }
}
}  // namespace

os_poller* os_poller_select_init(uintptr_t priv) {
  auto* p = static_cast<os_poller*>(os_calloc(1, sizeof(os_poller)));
  if (!p) return nullptr;
  p->priv = priv;
  p->type = OS_POLLER_TYPE_SELECT;
  // 0x23 is READ|WRITE|ONESHOT, the set that os_poller_support accepts.
  p->events = 0x23;
  p->exit = sel_exit;
  p->kill = sel_kill;
  p->spak = sel_spak;
  p->wait = sel_wait;
  p->insert = sel_insert;
  p->remove = sel_remove;
  p->modify = sel_modify;
  p->max = -1;
  FD_ZERO(&p->rset);
  FD_ZERO(&p->wset);
  FD_ZERO(&p->rset_work);
  FD_ZERO(&p->wset_work);
  // On failure sel_exit releases the pair and the poller itself.
  if (make_pair(p) != 0) {
    sel_exit(p);
    return nullptr;
  }
  return p;
}

// The socket event server. A context may be asked for removal only while
// it is known to exist: the listen thread frees timed-out ones on its own.
#define LOG_TAG "net"
#include "libnet/sock_event.h"
#include "libnet/sock_event_priv.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_thread.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/network/ipaddr.h"
#include "libpal/string/str_safe.h"
#include "libpal/os/os_assert.h"

// The listen thread walks the `events` slab list and waits on `poller`. `stop` is set by
// poller_event_stop. `running` is set by the thread once it starts. `slice_ms` bounds each wait,
// so time-outs and the periodic hook run at least that often when no socket is busy.
struct sock_event_srv {
  os_poller* poller;
  lbuf* events;
  os_thread* thread;
  std::atomic<int32_t> stop;
  std::atomic<int32_t> running;
  int32_t slice_ms;
};

namespace {

// Guards g_srv, g_timeouts and the periodic hook, and keeps g_srv in place while add_ctx and
// sock_del_event_proc use its poller.
std::mutex g_lock;
// Set by sock_env_init and cleared by sock_env_exit; while it is null, add_ctx refuses every
// socket.
sock_event_srv* g_srv = nullptr;
sock_event_timeouts g_timeouts{};
// The hook called after every wait, with its user pointer.
void (*g_periodic)(void* user) = nullptr;
void* g_periodic_user = nullptr;

// Acquire load that pairs with the release stores of `del` made by sock_events_callback and
// sock_del_event_proc.
uint8_t load(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

os_poller_object object_of(const sock_ectx* ctx) { return {OS_POLLER_OBJECT_SOCK, ctx->sock}; }

// A context is filled from this template while it is made, before the list
// links it, so the listen thread never meets a half-made one.
thread_local const sock_ectx* t_fill = nullptr;

// lbuf_slab_malloc takes no template argument, so add_ctx passes one through the thread-local
// t_fill; with none set, the slot is left untouched.
void ectx_fill(void* data, void*) {
  if (t_fill) *static_cast<sock_ectx*>(data) = *t_fill;
}

// Takes the socket out of the poller, closes it and frees the context.
void ectx_remove(sock_event_srv* srv, sock_ectx* ctx) {
  // Only a context that sock_event_check has already inserted is in the poller; one freed before
  // its first check skips this.
  if (ctx->in_poller) {
    const os_poller_object o = object_of(ctx);
    os_poller_remove(srv->poller, &o);
  }
  if (ctx->sock) os_socket_exit(&ctx->sock);
  lbuf_free(srv->events, ctx);
}

// Takes the socket either way. On refusal (no server, an fd outside 0..OS_POLLER_MAXN-1, or a
// failed allocation) the socket is closed and null is returned.
sock_ectx* add_ctx(const sock_ectx& tmpl) {
  std::lock_guard<std::mutex> l(g_lock);
  sock_event_srv* srv = g_srv;
  const int fd = os_socket_fd(tmpl.sock);
  sock_ectx* ctx = nullptr;
  if (srv && fd >= 0 && fd < OS_POLLER_MAXN) {
    t_fill = &tmpl;
    ctx = static_cast<sock_ectx*>(lbuf_slab_malloc(srv->events));
    t_fill = nullptr;
  }
  if (!ctx) {
    LOG_ERR("sock_add_event: socket %d refused\n", fd);
    os_socket sock = tmpl.sock;
    if (sock) os_socket_exit(&sock);
    return nullptr;
  }
  // Still under g_lock, so sock_env_exit cannot release this server during the call; the next
  // sock_event_check inserts the new socket into the poller.
  os_poller_spak(srv->poller);
  return ctx;
}

// `last` starts the first-receive clock now; `first` stays 1 until the socket's first event.
sock_ectx make_tmpl(int32_t type, os_socket sock, uint32_t events, void* user) {
  sock_ectx t{};
  t.type = type;
  t.sock = sock;
  t.events = events ? events : OS_POLLER_EV_READ;
  t.user = user;
  t.last = os_time_ms();
  t.first = 1;
  return t;
}

struct work_start {
  sock_work_fn work;
  os_socket sock;
  void* user;
};

// Runs on its own thread; frees the start record, and the work procedure keeps the socket.
void* work_thread(void* arg) {
  auto* w = static_cast<work_start*>(arg);
  w->work(w->sock, w->user);
  os_free(w);
  return nullptr;
}

// Accepts every pending connection of a listening socket.
void accept_all(sock_ectx* ctx, uint32_t events) {
  // A burst larger than this waits for the next pass.
  for (int i = 0; i < OS_POLLER_MAXN; ++i) {
    os_ipaddr peer;
    os_ipaddr_clear(&peer);
    os_socket sock = os_socket_accept(ctx->sock, &peer);
    // A null result (nothing pending on the non-blocking socket, or an error) ends the burst.
    if (!sock) return;
    if (ctx->conn_handler) {
      ctx->conn_handler(sock, &peer, ctx->user, ctx, events);
      continue;
    }
    sock_ectx* tctx = ctx;
    // clang-format off
    OS_ASSERT(tctx->work_proc!=NULL);
    // clang-format on
    auto* w = static_cast<work_start*>(os_malloc(sizeof(work_start)));
    if (w) *w = {ctx->work_proc, sock, ctx->user};
    char name[64];
    str_sprintf_s(name, sizeof name, "%s_work", ctx->name);
    os_thread* t = w ? os_thread_init(name, work_thread, w, 0) : nullptr;
    // The accepted socket is closed and the loop ends; connections still pending wait for the next
    // read event.
    if (!t) {
      PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_thread_init error: ");
      os_free(w);
      os_socket_exit(&sock);
      return;
    }
    os_thread_exit(t);  // detached: the work procedure owns the socket
  }
}

// Runs on the listen thread after every wait. The time-outs are copied under g_lock, then the list
// is walked under its own lock: new contexts go into the poller, and event contexts that are
// marked or timed out are freed.
void sock_event_check(sock_event_srv* srv) {
  sock_event_timeouts to;
  {
    std::lock_guard<std::mutex> l(g_lock);
    to = g_timeouts;
  }
  const uint64_t now = os_time_ms();
  lbuf_lock(srv->events);
  lbuf_iter it;
  lbuf_iter_init(srv->events, &it);
  for (uint64_t guard = 0; guard < (1u << 24); ++guard) {
    auto* ctx = static_cast<sock_ectx*>(lbuf_iter_next(&it));
    if (!ctx) break;
    if (!ctx->in_poller) {
      const os_poller_object o = object_of(ctx);
      // A socket the poller refuses is closed and its context freed at once.
      if (!os_poller_insert(srv->poller, &o, ctx->events, ctx)) {
        LOG_ERR("ectx=%p poller refused the socket\n", static_cast<void*>(ctx));
        ectx_remove(srv, ctx);
        continue;
      }
      ctx->in_poller = 1;
    }
    // Listening and generic sockets stay until the server stops.
    if (ctx->type != SOCKET_TYPE_EVENT) continue;
    if (load(&ctx->del)) {
      LOG_VERB("ectx=%p req_del\n", static_cast<void*>(ctx));
    } else if (ctx->first && to.first_recv_ms > 0 && now - ctx->last >= static_cast<uint64_t>(to.first_recv_ms)) {
      LOG_DBG("ectx=%p first_recv_timeout=%d kill\n", static_cast<void*>(ctx), to.first_recv_ms);
    } else if (!ctx->first && to.idle_ms > 0 && now - ctx->last >= static_cast<uint64_t>(to.idle_ms)) {
      LOG_DBG("ectx=%p, idle_timeout=%d kill\n", static_cast<void*>(ctx), to.idle_ms);
    } else {
      continue;
    }
    sock_del_event(srv, ctx);
  }
  lbuf_unlock(srv->events);
}

void* sock_events_thread(void* arg) {
  auto* srv = static_cast<sock_event_srv*>(arg);
  LOG_VERB("==>\n");
  srv->running.store(1);
  // Bounded by the stop flag, which poller_event_stop sets before it wakes
  // the wait.
  for (;;) {
    // A failure during shutdown is expected, since poller_event_stop kills the poller; only other
    // failures are logged.
    if (os_poller_wait(srv->poller, sock_events_callback, srv->slice_ms) < 0 && !srv->stop.load())
      PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "os_poller_wait error: ");
    if (srv->stop.load()) break;
    sock_event_check(srv);
    void (*periodic)(void*);
    void* periodic_user;
    {
      std::lock_guard<std::mutex> l(g_lock);
      periodic = g_periodic;
      periodic_user = g_periodic_user;
    }
    // The hook is copied under the lock and called outside it, so it may call
    // sock_event_set_periodic without deadlocking the non-recursive mutex.
    if (periodic) periodic(periodic_user);
  }
  LOG_VERB("<==\n");
  return nullptr;
}

}  // namespace

// Called from os_poller_wait on the listen thread. An event context refreshes its idle clock. A
// negative handler result only marks the context, and the next sock_event_check frees it.
void sock_events_callback(os_poller*, const os_poller_object*, uint32_t events, void* user) {
  auto* ctx = static_cast<sock_ectx*>(user);
  // clang-format off
  OS_ASSERT(ctx!=NULL);
  // clang-format on
  switch (ctx->type) {
    case SOCKET_TYPE_EVENT:
      ctx->first = 0;
      ctx->last = os_time_ms();
      if (ctx->handler && ctx->handler(ctx->sock, events, ctx->user) < 0)
        __atomic_store_n(&ctx->del, 1, __ATOMIC_RELEASE);
      return;
    case SOCKET_TYPE_GENERIC:
      // A generic socket has no peer address, so the handler gets null.
      if (ctx->conn_handler) ctx->conn_handler(ctx->sock, nullptr, ctx->user, ctx, events);
      return;
    case SOCKET_TYPE_LISTEN:
      accept_all(ctx, events);
      return;
    default:
      LOG_CRIT("invalid ctx=%p\n", static_cast<void*>(ctx));
  }
}

sock_event_srv* poller_event_open() {
  auto* srv = static_cast<sock_event_srv*>(os_zalloc(sizeof(sock_event_srv)));
  if (!srv) return nullptr;
  // os_zalloc gives raw memory; placement new constructs the atomics, and sock_event_release runs
  // the matching destructor.
  new (srv) sock_event_srv();
  srv->slice_ms = 1000;
  if (!(srv->poller = os_poller_init(reinterpret_cast<uintptr_t>(srv)))) {
    LOG_CRIT("os_poller_init failed\n");
    os_free(srv);
    return nullptr;
  }
  os_poller_attach(srv->poller);
  // Each slot is one sock_ectx, filled by ectx_fill when it is allocated.
  const lbuf_cfg cfg{"events", ectx_fill, nullptr, nullptr, sizeof(sock_ectx)};
  // The list exists before the thread that walks it.
  if (!(srv->events = lbuf_init(&cfg))) {
    LOG_CRIT("lbuf_init failed\n");
    os_poller_exit(srv->poller);
    os_free(srv);
    return nullptr;
  }
  if (!(srv->thread = os_thread_init("listen", sock_events_thread, srv, 0))) {
    LOG_CRIT("os_thread_init failed\n");
    lbuf_exit(srv->events);
    os_poller_exit(srv->poller);
    os_free(srv);
    return nullptr;
  }
  return srv;
}

void poller_event_stop(sock_event_srv* srv) {
  if (!srv || !srv->thread) return;
  // The flag is set before the poller is killed, so the thread sees it as soon as its wait
  // returns.
  srv->stop.store(1);
  os_poller_kill(srv->poller);
  // Joined, never cancelled: the thread ends at its next check of the flag.
  const int r = os_thread_wait(srv->thread, -1, nullptr);
  if (r != 0) LOG_ERR("os_thread_wait_kill_exit ret=%d error=%d\n", r, errno);
  os_thread_exit(srv->thread);
  // Cleared so that a second stop returns at once.
  srv->thread = nullptr;
}

// Must follow poller_event_stop: it frees every context and closes its socket without the list
// lock.
void sock_event_release(sock_event_srv* srv) {
  if (!srv) return;
  lbuf_iter it;
  lbuf_iter_init(srv->events, &it);
  for (uint64_t guard = 0; guard < (1u << 24); ++guard) {
    auto* ctx = static_cast<sock_ectx*>(lbuf_iter_next(&it));
    if (!ctx) break;
    ectx_remove(srv, ctx);
  }
  lbuf_exit(srv->events);
  os_poller_exit(srv->poller);
  srv->~sock_event_srv();
  os_free(srv);
}

void sock_env_init() {
  sock_event_srv* srv;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // Only the first call creates a server; the lock keeps two concurrent callers from making two.
    if (g_srv) return;
    srv = g_srv = poller_event_open();
  }
  // Until the thread runs, at most one second.
  for (int i = 0; srv && i < 1000 && !srv->running.load(); ++i) os_sleep_f(0.001);
}

void sock_env_exit() {
  sock_event_srv* srv;
  {
    std::lock_guard<std::mutex> l(g_lock);
    srv = g_srv;
    g_srv = nullptr;
  }
  if (!srv) return;
  LOG_VERB("==>\n");
  poller_event_stop(srv);
  sock_event_release(srv);
  LOG_VERB("<==\n");
}

sock_ectx* sock_add_event(os_socket sock, uint32_t events, sock_event_fn handler, void* user) {
  sock_ectx t = make_tmpl(SOCKET_TYPE_EVENT, sock, events, user);
  t.handler = handler;
  return add_ctx(t);
}

sock_ectx* sock_add_generic(os_socket sock, uint32_t events, sock_conn_fn handler, void* user) {
  sock_ectx t = make_tmpl(SOCKET_TYPE_GENERIC, sock, events, user);
  t.conn_handler = handler;
  return add_ctx(t);
}

sock_ectx* sock_add_listen(os_socket sock, const char* name, sock_conn_fn handler, sock_work_fn work_proc,
                           void* user) {
  // The accept loop ends when nothing is pending, which needs a socket that
  // does not block.
  if (sock) os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_BLOCK, 0);
  sock_ectx t = make_tmpl(SOCKET_TYPE_LISTEN, sock, OS_POLLER_EV_READ, user);
  t.conn_handler = handler;
  t.work_proc = work_proc;
  // Worker threads are named "<name>_work"; a null name gives "sock".
  str_safecopy_trunc(t.name, sizeof t.name, name ? name : "sock");
  return add_ctx(t);
}

// Callable from any thread: it only marks the context and signals the poller, and the listen
// thread frees it on its next check.
void sock_del_event_proc(sock_ectx* ctx) {
  // clang-format off
  OS_ASSERT(ctx->type == SOCKET_TYPE_EVENT);
  // clang-format on
  __atomic_store_n(&ctx->del, 1, __ATOMIC_RELEASE);
  std::lock_guard<std::mutex> l(g_lock);
  if (g_srv) os_poller_spak(g_srv->poller);
}

// Frees at once, so it belongs on the listen thread inside sock_event_check's walk.
void sock_del_event(sock_event_srv* srv, sock_ectx* ctx) {
  // clang-format off
  OS_ASSERT(ctx->type == SOCKET_TYPE_EVENT);
  // clang-format on
  ectx_remove(srv, ctx);
}

// A null argument is ignored. A value of zero or less turns that time-out off, and the next check
// applies the change.
void sock_event_set_timeouts(const sock_event_timeouts* t) {
  if (!t) return;
  std::lock_guard<std::mutex> l(g_lock);
  g_timeouts = *t;
}

// A null fn turns the hook off.
void sock_event_set_periodic(void (*fn)(void* user), void* user) {
  std::lock_guard<std::mutex> l(g_lock);
  g_periodic = fn;
  g_periodic_user = user;
}

// A small event loop for the server side of the network layer: one thread
// "listen" waits on a select poller, hands readable data sockets to their
// handlers and drops sockets that stay silent too long. Nothing in this
// system starts it; libnet_exit tears it down when it was started.
//
// Any thread may add a data socket or ask for one to be removed; the listen
// thread alone touches the poller, so both only change the list and wake
// it. A removed socket is closed by the server.
#pragma once

#include <cstdint>

#include "libpal/os/os_poller.h"
#include "libpal/os/os_socket.h"

enum : int32_t { SOCKET_TYPE_GENERIC = 1, SOCKET_TYPE_LISTEN = 2, SOCKET_TYPE_EVENT = 3 };

// (socket, event bits, user value): a negative result asks for the socket's
// removal.
using sock_event_fn = int (*)(os_socket sock, uint32_t events, void* user);

struct sock_ectx;
struct os_ipaddr;
// Handler of a generic or a listening socket: (socket, peer address or
// null, user value, context, event bits). For a listening socket it gets
// each accepted socket and owns it.
using sock_conn_fn = int (*)(os_socket sock, const os_ipaddr* peer, void* user, sock_ectx* ctx, uint32_t events);
// Work procedure of a listening socket without a handler: runs on a thread
// of its own for each accepted socket, which it owns.
using sock_work_fn = void (*)(os_socket sock, void* user);

struct sock_ectx {
  int32_t type;
  sock_event_fn handler;  // data sockets
  sock_conn_fn conn_handler;  // generic and listening sockets
  sock_work_fn work_proc;     // listening sockets without a handler
  void* user;
  os_socket sock;
  uint64_t last;  // ms of the last activity
  uint8_t first;  // no data received yet
  uint8_t del;    // removal requested
  uint8_t in_poller;
  uint32_t events;  // event bits the socket is watched for
  char name[32];    // listening sockets: their work threads are "<name>_work"
};

// First-receive and idle time-outs in ms (0: none) and two further values
// carried with them.
struct sock_event_timeouts {
  int32_t first_recv_ms;
  int32_t idle_ms;
  int32_t arg3;
  int32_t arg4;
};

struct sock_event_srv;

// Starts the server once and waits (up to 1 s) for its thread to run.
void sock_env_init();
// Stops and frees the server when there is one.
void sock_env_exit();
sock_event_srv* poller_event_open();
// Sets the stop flag, wakes the wait and joins the thread.
void poller_event_stop(sock_event_srv* srv);
// Closes every remaining socket, frees the poller, the list and the record.
void sock_event_release(sock_event_srv* srv);

// Registers a data socket with the started server; the context, or null
// (the socket is then closed).
sock_ectx* sock_add_event(os_socket sock, uint32_t events, sock_event_fn handler, void* user);
// Asks for a context's removal (at the listen thread's next check).
void sock_del_event_proc(sock_ectx* ctx);
// Takes the socket out of the poller, closes it and frees the context. For
// the listen thread.
void sock_del_event(sock_event_srv* srv, sock_ectx* ctx);
void sock_event_set_timeouts(const sock_event_timeouts* t);
// Sets the hook the listen thread calls after every wait (null: none).
void sock_event_set_periodic(void (*fn)(void* user), void* user);
void sock_events_callback(os_poller* poller, const os_poller_object* object, uint32_t events, void* ctx);

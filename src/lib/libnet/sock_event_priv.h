// Registration of generic and listening sockets with the socket event
// server; kept to the network layer and its tests, since nothing else in
// the system serves connections.
#pragma once

#include "libnet/sock_event.h"

// A generic socket: the handler is called with the ready event bits.
sock_ectx* sock_add_generic(os_socket sock, uint32_t events, sock_conn_fn handler, void* user);
// A listening socket: each accepted connection goes to the handler, or
// without one to work_proc on a detached thread "<name>_work". Null when
// refused (the socket is then closed).
sock_ectx* sock_add_listen(os_socket sock, const char* name, sock_conn_fn handler, sock_work_fn work_proc,
                           void* user);

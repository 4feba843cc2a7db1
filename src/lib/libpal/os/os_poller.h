// Event poller: watches many sockets and calls a function for each one that
// became readable or writable. A table of operations behind a front end;
// the back-end here is built on select(), so only descriptors below 1024
// can be registered.
//
// One thread waits; any thread may call os_poller_spak or os_poller_kill.
// Insert, remove and modify belong to the waiting thread (its callbacks) or
// to a time when no wait runs.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "libpal/os/os_socket.h"

enum : uint8_t { OS_POLLER_OBJECT_SOCK = 1, OS_POLLER_OBJECT_PROC = 3 };

enum : uint32_t {
  OS_POLLER_EV_READ = 1,
  OS_POLLER_EV_WRITE = 2,
  OS_POLLER_EV_ONESHOT = 0x20,  // removed before its callback runs
  OS_POLLER_EV_ERROR = 0x200,   // set by the poller: a pending socket error
};

enum : uint16_t { OS_POLLER_TYPE_SELECT = 5 };

constexpr int OS_POLLER_MAXN = 1024;

struct os_poller_object {
  uint8_t type;
  os_socket handle;  // descriptor plus one
};

struct os_poller;
using os_poller_event_fn = void (*)(os_poller* poller, const os_poller_object* object, uint32_t events,
                                    void* user);

struct os_poller_entry {
  int fd;
  void* user;
  uint32_t events;
};

struct os_poller {
  uintptr_t priv;
  uint16_t type;
  uint16_t events;
  void (*exit)(os_poller* poller);
  int (*kill)(os_poller* poller);
  int (*spak)(os_poller* poller);
  int (*wait)(os_poller* poller, os_poller_event_fn fn, int ms);
  int (*insert)(os_poller* poller, const os_poller_object* object, uint32_t events, void* user);
  int (*remove)(os_poller* poller, const os_poller_object* object);
  int (*modify)(os_poller* poller, const os_poller_object* object, uint32_t events, void* user);
  void (*attach)(os_poller* poller);
  os_socket pair[2];  // wake pair; the wait reads the second
  fd_set rset, wset;
  fd_set rset_work, wset_work;
  os_poller_entry* list;  // sorted by descriptor
  uint32_t list_n;
  uint32_t registered;
  int32_t max;
  int32_t resume_fd;  // where the next pass starts after a full batch; 0: the start
};

// New select poller, or null.
os_poller* os_poller_init(uintptr_t priv);
os_poller* os_poller_select_init(uintptr_t priv);
uintptr_t os_poller_priv(const os_poller* poller);
int os_poller_type(const os_poller* poller);
int os_poller_support(const os_poller* poller, uint32_t events);
// 1 registered, 0 refused (full, a process object, a descriptor of 1024 or
// more).
int os_poller_insert(os_poller* poller, const os_poller_object* object, uint32_t events, void* user);
int os_poller_remove(os_poller* poller, const os_poller_object* object);
int os_poller_modify(os_poller* poller, const os_poller_object* object, uint32_t events, void* user);
// Calls fn for each ready socket, at most 512 per pass (the others come
// first in the next pass), until the time-out, a spak (0) or a kill (-1):
// 0 makes one pass, a positive time-out runs passes until that many ms have
// passed, a negative one waits without limit. -1 on error.
int os_poller_wait(os_poller* poller, os_poller_event_fn fn, int ms);
int os_poller_spak(os_poller* poller);
int os_poller_kill(os_poller* poller);
void os_poller_exit(os_poller* poller);
void os_poller_attach(os_poller* poller);

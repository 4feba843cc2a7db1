// A pair of named pipes for a local server and client: the client writes
// to the server on <name>_0 and reads its answers on <name>_1.
//
// The pipes live in a directory of their own under /tmp (mode 0700, owned
// by the user), are created with mode 0600, and an existing pipe is used
// only when it is a FIFO that belongs to the user: another account can
// neither plant nor open them.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct os_name_pipe_srv {
  char* path0;  // the server reads here
  char* path1;  // the server writes here
  int rfd;      // -1 until connected
  int wfd;
};

struct os_name_pipe_cli {
  int wfd;
  int rfd;
};

// The directory that holds the pipes of this user (made on first use).
const char* os_name_pipe_dir();

// Creates both pipes; null when the name or an existing pipe is refused.
os_name_pipe_srv* os_name_pipe_srv_open(const char* name);
// Waits for a client (blocks until one opens the pipes); 0 or -1.
int os_name_pipe_srv_wait_connect(os_name_pipe_srv* srv);
// 1 when connected, connecting first when needed; else 0.
int os_name_pipe_srv_connect(os_name_pipe_srv* srv);
int os_name_pipe_srv_check(os_name_pipe_srv* srv);  // 0: always usable
ssize_t os_name_pipe_srv_read(os_name_pipe_srv* srv, void* buf, size_t len);
ssize_t os_name_pipe_srv_write(os_name_pipe_srv* srv, const void* buf, size_t len);
int os_name_pipe_srv_stub(os_name_pipe_srv* srv);  // -1
// Closes the descriptors and frees the record (the pipes stay for reuse).
void os_name_pipe_srv_close(os_name_pipe_srv* srv);

// Connects to a server's pipes (blocks until the server opens them).
os_name_pipe_cli* os_name_pipe_cli_open(const char* name);
ssize_t os_name_pipe_cli_read(os_name_pipe_cli* cli, void* buf, size_t len);
ssize_t os_name_pipe_cli_write(os_name_pipe_cli* cli, const void* buf, size_t len);
void os_name_pipe_cli_close(os_name_pipe_cli* cli);

/*
 * Opens a datagram socket connected to a resolved host and port, sends through it and closes it,
 * keeping the descriptor inside the library's os_socket handle.
 */
#include "libpal/os/os_udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "libpal/os/os_assert.h"

os_socket os_udp_open(const char* host, int port) {
  CHK_ASSERT(host, nullptr);
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // AF_UNSPEC lets either address family answer, but only the first result is tried.
  const int r = getaddrinfo(host, service, &hints, &res);
  if (r != 0 || !res) {
    if (r == EAI_SYSTEM) {
      PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "failed to resolve name %s port %s error: ", host, service);
    } else {
      LOG_VERB("failed to resolve name %s port %s error: %s\n", host, service, gai_strerror(r));
    }
    if (res) freeaddrinfo(res);
    return nullptr;
  }
  const int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // errno is saved across close and freeaddrinfo so that the caller sees the socket or connect
    // failure.
    const int eno = errno;
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    errno = eno;
    return nullptr;
  }
  freeaddrinfo(res);
  return os_socket_from_fd(fd);
}

long os_udp_send(os_socket sock, const void* buf, size_t len) {
  CHK_ASSERT(sock && (buf || !len), -1);
  // MSG_NOSIGNAL stops a failed send from raising SIGPIPE, so errors come back only as -1.
  return static_cast<long>(send(os_socket_fd(sock), buf, len, MSG_NOSIGNAL));
}

void os_udp_close(os_socket sock) {
  if (sock) os_socket_exit(&sock);
}

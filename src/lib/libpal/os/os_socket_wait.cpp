// The wait on one socket. poll() rather than select(): select()'s fixed
// descriptor sets would be written out of bounds for a descriptor at or
// above FD_SETSIZE, which a busy process can reach.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_socket.h"

namespace {
int pending_error(int fd) {
  int err = 0;
  socklen_t n = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return 0;
  return err;
}

int os_socket_wait_impl(int fd, int events, int ms) {
  pollfd p{};
  p.fd = fd;
  if (events & OS_SOCKET_EV_READ) p.events |= POLLIN;
  if (events & OS_SOCKET_EV_WRITE) p.events |= POLLOUT;
  const int r = poll(&p, 1, ms < 0 ? -1 : ms);
  if (r < 0 && errno == EINTR) return 0;
  CHK_ASSERT(r >= 0, -1);
  if (r == 0) {
    // A refused connect may show up as a pending error before the socket
    // is reported ready.
    if (pending_error(fd) == ECONNREFUSED) {
      errno = ECONNREFUSED;
      return -1;
    }
    return 0;
  }
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  const int err = pending_error(fd);
  if (err) {
    errno = err;
    return -1;
  }
  int ready = 0;
  // A hang-up makes a read ready (it will report the end of the stream).
  if ((events & OS_SOCKET_EV_READ) && (p.revents & (POLLIN | POLLHUP | POLLERR))) ready |= OS_SOCKET_EV_READ;
  if ((events & OS_SOCKET_EV_WRITE) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) ready |= OS_SOCKET_EV_WRITE;
  return ready;
}
}  // namespace

int os_socket_wait(os_socket sock, int events, int ms) {
  CHK_ASSERT(sock, -1);
  const int fd = os_socket_fd(sock);
  CHK_ASSERT(fd >= 0, -1);
  return os_socket_wait_impl(fd, events, ms);
}

/*
 * Opens a serial device as a raw 8-bit line at one of a few fixed rates, then reads it with a
 * timeout and writes it completely. os_serial_open configures the line through serial_set_parity
 * and returns a descriptor that blocks, which os_serial_read and os_serial_write then use; the
 * caller closes it.
 */
#include "libpal/os/os_serial.h"

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/env/os_time.h"
#include "libpal/pal_log.h"

namespace {

// Only the seven listed rates are accepted; any other value maps to B0, which serial_set_parity
// uses to mean refused.
speed_t speed_of(int rate) {
  switch (rate) {
    case 38400:
      return B38400;
    case 19200:
      return B19200;
    case 9600:
      return B9600;
    case 4800:
      return B4800;
    case 2400:
      return B2400;
    case 1200:
      return B1200;
    case 300:
      return B300;
    default:
      return B0;
  }
}

// Rate and line settings; 0 or -1.
int serial_set_parity(int fd, int rate) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    LOG_ERRNO("tcgetattr error: ");
    return -1;
  }
  const speed_t speed = speed_of(rate);
  if (speed == B0) {
    LOG_ERR("BaudRate=%d invaild\n", rate);
    return -1;
  }
  // Raw mode with 8 data bits, no parity, 1 stop bit and no hardware flow control; CLOCAL ignores
  // the modem lines. VMIN 1 and VTIME 0 make a read wait for at least one byte.
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    LOG_ERRNO("tcsetattr error: ");
    return -1;
  }
  return 0;
}

}  // namespace

int os_serial_open(const char* device, int rate) {
  // O_NONBLOCK lets the open return without waiting on the line; the flag is cleared again right
  // after. O_NOCTTY keeps the device from becoming the controlling terminal.
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    LOG_ERRNO("open %s error: ", device);
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  // A failure here is only logged; the line is still configured and returned.
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) LOG_ERRNO("fcntl %s error: ", device);
  if (serial_set_parity(fd, rate) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ssize_t os_serial_read(int fd, void* buf, size_t len, int ms) {
  fd_set in;
  FD_ZERO(&in);
  FD_SET(fd, &in);
  // The timeout is split into seconds and microseconds; for example, 2500 ms becomes 2 s and
  // 500000 µs.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int r = select(fd + 1, &in, nullptr, nullptr, &tv);
  if (r < 0) {
    LOG_ERRNO("select error: ");
    return -1;
  }
  // 0 means nothing arrived within ms.
  if (r == 0) return 0;
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  // Once data is ready, the reads block on the now blocking descriptor until len bytes arrive or a
  // read ends or fails, so ms limits only the first wait.
  while (got < len) {
    const ssize_t n = read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t os_serial_write(int fd, const void* buf, size_t len) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, p + done, len - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A full output buffer is waited out and the write retried; any other error gives -1, even
    // after part of the data went out.
    if (errno == EAGAIN) {
      os_sleep(1);
      continue;
    }
    return -1;
  }
  return static_cast<ssize_t>(len);
}

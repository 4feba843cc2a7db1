// Serial ports: open at a rate in raw 8N1, reads with a time-out, writes
// that wait out a busy device.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Opens the device (not as controlling terminal) blocking, at one of 38400,
// 19200, 9600, 4800, 2400, 1200 or 300 baud, raw, 8 data bits, no parity,
// 1 stop bit. The descriptor, or -1 (an unknown rate closes it again).
int os_serial_open(const char* device, int rate);
// Waits up to ms for data, then reads until len bytes, the end, or an
// error. Bytes read, 0 on time-out, -1 when the wait fails.
ssize_t os_serial_read(int fd, void* buf, size_t len, int ms);
// Writes everything, pausing a second whenever the device is not ready;
// len or -1.
ssize_t os_serial_write(int fd, const void* buf, size_t len);

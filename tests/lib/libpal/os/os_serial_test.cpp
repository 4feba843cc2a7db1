/*
 * Opens a pseudo-terminal's slave end as a serial line and checks through Python's termios that it
 * is set to 9600 baud, raw 8N1. Reads with a time-out and writes are checked through the master
 * end, and an unknown rate or device is refused with a log line.
 */
#include "libpal/os/os_serial.h"

#include <gtest/gtest.h>

#include <string>

#include "pty_pair.h"
#include "support/test_util.h"

TEST(OsSerial, OpensAtTheRateRaw8N1) {
  pty_pair pty;
  ASSERT_TRUE(pty.ok());
  const int fd = os_serial_open(pty.slave.c_str(), 9600);
  ASSERT_GE(fd, 0);
  // python reads the line settings back through its own termios module.
  const std::string got = run_python(
      "import os, termios\n"
      "fd = os.open('" +
      pty.slave +
      "', os.O_RDWR | os.O_NOCTTY)\n"
      "i, o, c, l, ispeed, ospeed, cc = termios.tcgetattr(fd)\n"
      "print(ispeed == termios.B9600, ospeed == termios.B9600, c & termios.CSIZE == termios.CS8,\n"
      "      not c & termios.PARENB, not c & termios.CSTOPB, not l & (termios.ICANON | termios.ECHO),\n"
      "      not o & termios.OPOST)\n");
  EXPECT_EQ(got, "True True True True True True True\n");

  // No data within the time-out: 0.
  char buf[8];
  // The 20 ms time-out passes with nothing sent, giving 0.
  EXPECT_EQ(os_serial_read(fd, buf, sizeof buf, 20), 0);
  ASSERT_EQ(write(pty.master, "abcd", 4), 4);
  EXPECT_EQ(os_serial_read(fd, buf, 4, 1000), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(os_serial_write(fd, "xyz", 3), 3);
  EXPECT_EQ(pty.drain(), "xyz");
  close(fd);
}

TEST(OsSerial, UnknownRateOrDeviceIsRefused) {
  pty_pair pty;
  ASSERT_TRUE(pty.ok());
  stderr_capture cap;
  // 115201 is not an accepted rate, so the open fails and the rate is logged.
  EXPECT_EQ(os_serial_open(pty.slave.c_str(), 115201), -1);
  EXPECT_EQ(os_serial_open("/nonexistent/tty", 9600), -1);
  const std::string log = cap.text();
  EXPECT_NE(log.find("BaudRate=115201 invaild"), std::string::npos);
  EXPECT_NE(log.find("open /nonexistent/tty error: "), std::string::npos);
}

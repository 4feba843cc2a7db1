/*
 * Exercises the named pipe pair. A server open creates two FIFOs, name_0 and name_1, with mode
 * 0600 inside the 0700 directory from os_name_pipe_dir, and a client open attaches to them. A
 * server thread and the main thread exchange ping and pong. The test then checks what is refused:
 * bad names, a planted link, a pipe owned by another user and a client with no server.
 */
#include "libpal/os/os_proc_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/test_util.h"

namespace {

// The process id in the name keeps concurrent runs from sharing pipes.
std::string unique_name(const char* what) {
  return std::string("zqt_") + what + "_" + std::to_string(getpid());
}

std::string mode_of(const std::string& path) {
  // Python's os.lstat describes a link itself rather than its target; the line gives the
  // permission bits in octal, then whether the path is a FIFO, then whether it is a directory.
  return run_python(
      "import os, stat\nst = os.lstat('" + path +
      "')\nprint(oct(stat.S_IMODE(st.st_mode)), stat.S_ISFIFO(st.st_mode), stat.S_ISDIR(st.st_mode))");
}

}  // namespace

TEST(OsNamePipe, ServerAndClientTalk) {
  const std::string name = unique_name("talk");
  os_name_pipe_srv* srv = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(srv, nullptr);
  const std::string dir = os_name_pipe_dir();
  EXPECT_EQ(mode_of(dir), "0o700 False True\n");
  EXPECT_EQ(mode_of(dir + "/" + name + "_0"), "0o600 True False\n");
  EXPECT_EQ(mode_of(dir + "/" + name + "_1"), "0o600 True False\n");
  EXPECT_EQ(srv->path0, dir + "/" + name + "_0");

  std::string got_by_server;
  // The server side runs on its own thread so its connect, read and write can proceed while the
  // main thread drives the client.
  std::thread server([&] {
    if (os_name_pipe_srv_connect(srv) != 1) return;
    char buf[64] = "";
    const ssize_t n = os_name_pipe_srv_read(srv, buf, sizeof buf);
    if (n > 0) got_by_server.assign(buf, static_cast<size_t>(n));
    os_name_pipe_srv_write(srv, "pong", 4);
  });
  os_name_pipe_cli* cli = os_name_pipe_cli_open(name.c_str());
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(os_name_pipe_cli_write(cli, "ping", 4), 4);
  char buf[16] = "";
  EXPECT_EQ(os_name_pipe_cli_read(cli, buf, sizeof buf), 4);
  server.join();
  EXPECT_EQ(got_by_server, "ping");
  EXPECT_STREQ(buf, "pong");
  EXPECT_EQ(os_name_pipe_srv_connect(srv), 1);
  EXPECT_EQ(os_name_pipe_srv_check(srv), 0);
  EXPECT_EQ(os_name_pipe_srv_stub(srv), -1);
  os_name_pipe_cli_close(cli);
  os_name_pipe_srv_close(srv);

  // The pipes stay and are reused by the next server of that name.
  srv = os_name_pipe_srv_open(name.c_str());
  EXPECT_NE(srv, nullptr);
  os_name_pipe_srv_close(srv);
  // Closing the server leaves the FIFOs in place, so the test unlinks both itself.
  unlink((dir + "/" + name + "_0").c_str());
  unlink((dir + "/" + name + "_1").c_str());
}

TEST(OsNamePipe, RefusesWhatIsNotOurPipe) {
  const std::string dir = os_name_pipe_dir();
  ASSERT_FALSE(dir.empty());
  stderr_capture cap;
  for (const char* bad : {"", "a/b", "..", "."}) EXPECT_EQ(os_name_pipe_srv_open(bad), nullptr) << bad;

  // A planted link or plain file in place of a pipe.
  const std::string link_name = unique_name("link");
  // A symlink in place of name_0 must make both the server and the client refuse the name.
  ASSERT_EQ(symlink("/etc/passwd", (dir + "/" + link_name + "_0").c_str()), 0);
  EXPECT_EQ(os_name_pipe_srv_open(link_name.c_str()), nullptr);
  EXPECT_EQ(os_name_pipe_cli_open(link_name.c_str()), nullptr);
  unlink((dir + "/" + link_name + "_0").c_str());
  unlink((dir + "/" + link_name + "_1").c_str());

  // A pipe that belongs to someone else.
  if (geteuid() == 0) {
    const std::string other = unique_name("other");
    const std::string p0 = dir + "/" + other + "_0";
    ASSERT_EQ(mkfifo(p0.c_str(), 0600), 0);
    // Handing the FIFO to another uid needs root, hence the geteuid() check.
    ASSERT_EQ(chown(p0.c_str(), 65534, 65534), 0);
    EXPECT_EQ(os_name_pipe_srv_open(other.c_str()), nullptr);
    unlink(p0.c_str());
  }
  // No server: the client does not create anything.
  EXPECT_EQ(os_name_pipe_cli_open(unique_name("none").c_str()), nullptr);
  EXPECT_NE(cap.text().find("not a pipe of this user"), std::string::npos);
}

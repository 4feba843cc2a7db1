#include "libpal/os/os_console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>

#include <string>

#include "pty_pair.h"
#include "support/test_util.h"

namespace {

// What a stream on a fresh terminal shows after write(stream); output
// post-processing is off so the bytes arrive as written.
template <typename Write>
std::string on_terminal_of(Write write) {
  pty_pair pty;
  if (!pty.ok()) return "<no pty>";
  const int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  termios tio{};
  tcgetattr(fd, &tio);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(fd, TCSANOW, &tio);
  FILE* f = fdopen(fd, "w");
  write(f);
  fclose(f);
  return pty.drain();
}

std::string on_terminal(int colour, const char* text) {
  return on_terminal_of([&](FILE* f) { os_color_write(f, colour, text); });
}

// What a file holds after write(stream).
template <typename Write>
std::string in_file_of(Write write) {
  FILE* f = tmpfile();
  write(f);
  rewind(f);
  char buf[512] = "";
  const size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  return std::string(buf, n);
}

std::string to_file(int colour, const char* text) {
  return in_file_of([&](FILE* f) { os_color_fprintf(f, colour, "%s", text); });
}

std::string line_to_file(int colour, const char* fmt, const char* value) {
  return in_file_of([&](FILE* f) { os_color_write_line(f, colour, fmt, value); });
}

}  // namespace

TEST(OsConsole, ColourSequencesOnATerminal) {
  // Expected bytes as python spells them for each colour.
  const std::string want = run_python(
      "E = '\\x1b'\n"
      "codes = {2: '[07;37m', 3: '[32m', 5: '[36m', 7: '[01;33m', 8: '[01;31m', 9: '[01;07;31m', 1: '[37m', "
      "4: "
      "'[37m', 42: '[37m'}\n"
      "for c in (2, 3, 5, 7, 8, 9, 1, 4, 42):\n"
      "    print((E + codes[c] + 'msg' + E + '[0m').encode().hex())\n");
  std::string got;
  for (int c : {2, 3, 5, 7, 8, 9, 1, 4, 42}) {
    const std::string s = on_terminal(c, "msg");
    for (unsigned char ch : s) {
      char h[3];
      snprintf(h, sizeof h, "%02x", ch);
      got += h;
    }
    got += "\n";
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(on_terminal(0, "plain"), "plain");
}

TEST(OsConsole, PlainTextWhenNotATerminal) {
  for (int c : {0, 2, 8, 9, 42}) EXPECT_EQ(to_file(c, "line\n"), "line\n") << c;
  EXPECT_EQ(os_color_fprintf(stderr, 0, "%s", ""), 0);
  EXPECT_STREQ(os_color_code(8), "\x1b[01;31m");
}

// A value inside a message never starts a console line of its own: its line
// breaks and tabs are shown by name, the message's own last newline stays.
TEST(OsConsole, WriteLineShowsBreaksAndTabsOfValuesByName) {
  const struct {
    const char* fmt;
    const char* value;
    std::string want;
  } rows[] = {
      {"error: cache file [%s] is relative\n", "a\n2026-12-16 error: FORGED",
       "error: cache file [a\\n2026-12-16 error: FORGED] is relative\n"},
      {"warning: [%s]\n", "x\ty", "warning: [x\\ty]\n"},
      {"%s", "ends in a value\n", "ends in a value\n"},
      {"%s", "carriage\rreturn\033]0;t\007\n", "carriage\\rreturn\\033]0;t\\a\n"},
      {"no newline [%s]", "v", "no newline [v]"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(line_to_file(0, r.fmt, r.value), r.want) << r.want;
    EXPECT_EQ(line_to_file(8, r.fmt, r.value), r.want) << "no colour off a terminal";
  }
  // The whole lines of os_color_fprintf keep theirs.
  EXPECT_EQ(to_file(0, "a\tb\nc\n"), "a\tb\nc\n");
}

TEST(OsConsole, WriteLineOnATerminalIsColouredOnce) {
  EXPECT_EQ(on_terminal_of([](FILE* f) { os_color_write_line(f, 8, "error: [%s]\n", "a\nb"); }),
            "\x1b[01;31merror: [a\\nb]\n\x1b[0m");
}

TEST(OsConsole, WaitKeyReturnsOnceAKeyIsThereAndRestoresTheTerminal) {
  pty_pair pty;
  ASSERT_TRUE(pty.ok());
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    dup2(fd, 0);
    termios before{}, after{};
    tcgetattr(0, &before);
    os_wait_key();
    tcgetattr(0, &after);
    char line[16] = "";
    // The key is still there to be read.
    const bool same = before.c_lflag == after.c_lflag;
    _exit(same && os_stdin_gets(line, sizeof line) && line[0] == 'k' ? 0 : 1);
  }
  ASSERT_EQ(write(pty.master, "k\n", 2), 2);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

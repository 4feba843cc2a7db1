#include "libpal/os/os_console.h"

#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_shown.h"

const char* os_color_code(int colour) {
  switch (colour) {
    case 2:
      return "\33[07;37m";
    case 3:
      return "\33[32m";
    case 5:
      return "\33[36m";
    case 7:
      return "\33[01;33m";
    case 8:
      return "\33[01;31m";
    case 9:
      return "\33[01;07;31m";
    default:
      return "\33[37m";
  }
}

void os_color_write(FILE* stream, int colour, const char* text) {
  if (!stream || !text) return;
  // The last guard for a byte that some line carries from outside without
  // its own escaping: no line drives the terminal it is shown on.
  if (str_shown_differs(text, STR_SHOWN_LINE)) {
    char* shown = str_shown_dup(text, STR_SHOWN_LINE);
    if (shown) os_color_write(stream, colour, shown);
    os_free(shown);
    return;
  }
  if (colour == 0 || !isatty(fileno(stream))) {
    fputs(text, stream);
    return;
  }
  fprintf(stream, "%s%s%s", os_color_code(colour), text, "\33[0m");
}

int os_color_fprintf(FILE* stream, int colour, const char* fmt, ...) {
  // Sized to the text: a line cut short would lose its end, where a
  // message names its reason.
  char* line = nullptr;
  va_list ap;
  va_start(ap, fmt);
  const int n = os_vasprintf(&line, fmt, ap);
  va_end(ap);
  if (n >= 0) os_color_write(stream, colour, line);
  os_free(line);
  return 0;
}

char* os_stdin_gets(char* out, size_t size) {
  if (!out || size == 0 || size > 0x7fffffff) return nullptr;
  out[0] = '\0';
  return fgets(out, static_cast<int>(size), stdin);
}

void os_wait_key() {
  termios saved{};
  const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  for (;;) {
    fd_set in;
    FD_ZERO(&in);
    FD_SET(STDIN_FILENO, &in);
    timeval now{0, 0};
    const int r = select(STDIN_FILENO + 1, &in, nullptr, nullptr, &now);
    if (r > 0 || (r < 0 && errno != EINTR)) break;
    os_msleep(10);
  }
  if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

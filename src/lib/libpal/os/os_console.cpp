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

namespace {

// text as shown in mode (str_shown), wrapped in the colour's sequences when
// the stream is a terminal.
void write_shown(FILE* stream, int colour, const char* text, int mode) {
  if (!stream || !text) return;
  if (str_shown_differs(text, mode)) {
    char* shown = str_shown_dup(text, mode);
    if (shown) write_shown(stream, colour, shown, STR_SHOWN_LINE);
    os_free(shown);
    return;
  }
  if (colour == 0 || !isatty(fileno(stream))) {
    fputs(text, stream);
    return;
  }
  fprintf(stream, "%s%s%s", os_color_code(colour), text, "\33[0m");
}

__attribute__((format(printf, 4, 0))) void vwrite_shown(FILE* stream, int colour, int mode, const char* fmt,
                                                        va_list ap) {
  // Sized to the text: a line cut short would lose its end, where a
  // message names its reason.
  char* line = nullptr;
  if (os_vasprintf(&line, fmt, ap) >= 0) write_shown(stream, colour, line, mode);
  os_free(line);
}

}  // namespace

void os_color_write(FILE* stream, int colour, const char* text) {
  // The last guard for a byte that some line carries from outside without
  // its own escaping: no line drives the terminal it is shown on.
  write_shown(stream, colour, text, STR_SHOWN_LINE);
}

int os_color_fprintf(FILE* stream, int colour, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite_shown(stream, colour, STR_SHOWN_LINE, fmt, ap);
  va_end(ap);
  return 0;
}

int os_color_vwrite_line(FILE* stream, int colour, const char* fmt, va_list ap) {
  vwrite_shown(stream, colour, STR_SHOWN_MESSAGE, fmt, ap);
  return 0;
}

int os_color_write_line(FILE* stream, int colour, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite_shown(stream, colour, STR_SHOWN_MESSAGE, fmt, ap);
  va_end(ap);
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

#include "libpal/os/os_console.h"

#include <unistd.h>

#include <cstdarg>

#include "libpal/string/str_safe.h"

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
  if (colour == 0 || !isatty(fileno(stream))) {
    fputs(text, stream);
    return;
  }
  fprintf(stream, "%s%s%s", os_color_code(colour), text, "\33[0m");
}

int os_color_fprintf(FILE* stream, int colour, const char* fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  str_vsprintf_s2(buf, sizeof buf, fmt, ap);
  va_end(ap);
  os_color_write(stream, colour, buf);
  return 0;
}

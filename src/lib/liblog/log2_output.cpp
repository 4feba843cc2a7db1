// The text outputs of a finished line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tail.h"

// Sends one finished line to each enabled output, then to the tail buffer; for a critical line it
// sets *want_exit, unless LOG2_F_NOEXIT is set, instead of exiting.
int log2_output_imp(log2_ctx* lg, uint32_t flags, const char* tag, const char* line, int len, const char* raw,
                    bool* want_exit) {
  // The low byte of flags is the level; a null line, or one above the context's level, is dropped.
  const int level = static_cast<int>(flags & 0xff);
  if (level > lg->level || !line) return 0;
  if (len < 0) len = static_cast<int>(strlen(line));
  char tagbuf[256];
  str_sprintf_s2(tagbuf, sizeof tagbuf, "%s", tag ? tag : "");

  // Both callbacks must be set: level 6 goes to cb_high, level 3 to cb_low.
  if (lg->cb_high && lg->cb_low) (level > 4 ? lg->cb_high : lg->cb_low)(level, tagbuf, line, len);
  if (lg->console_on && level <= lg->console_level) {
    os_color_write_line(stderr, pal_log_colour(lg->prefix, level), "%s", line);
    fflush(stderr);
  }
  if (lg->file_on) {
    // raw, when given, replaces line and is measured again, since len counts only line.
    const char* text = raw ? raw : line;
    log_file_write(&lg->file, level, tagbuf, text, static_cast<int>(strlen(text)));
  }
  if (lg->syslog_on) log_net_write(&lg->net, flags, tagbuf, line, len);
  str_tail_add(&lg->last_tail, line);
  if (level == LOG2_CRIT && !(flags & LOG2_F_NOEXIT)) *want_exit = true;
  return 0;
}

int log2_output(log2_ctx* lg, uint32_t flags, const char* tag, const char* line, int len, const char* raw) {
  if (!(lg = log2_get(lg))) return -1;
  bool want_exit = false;
  log2_output_imp(lg, flags, tag, line, len, raw, &want_exit);
  // The exit waits until every output has the line.
  if (want_exit) exit(1);
  return 0;
}

int log2_write_line(log2_ctx* lg, uint32_t flags, const char* tag, const char* line, int len) {
  return log2_output(lg, flags, tag, line, len, nullptr);
}

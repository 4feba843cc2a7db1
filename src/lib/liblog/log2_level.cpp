// Level names, prefix-flag words and level choice.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "libpal/basic/val_name.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_shown.h"

namespace {

// Every table must hold kRows rows, the count that find and pl_val2name are given.
const pl_val_name log_level_tab[] = {{8, "verb"}, {7, "dbg"}, {6, "info"}, {5, "noti"},
                                     {4, "warn"}, {3, "err"}, {2, "crit"}};
const pl_val_name log_level_utab[] = {{8, "VERB"}, {7, "DEBUG"}, {6, "INFO"}, {5, "NOTI"},
                                      {4, "WARN"}, {3, "ERROR"}, {2, "CRIT"}};
// Two levels share each syslog name, so this table maps levels to names only.
const pl_val_name log_level_syslog_tab[] = {{8, "debug"},   {7, "debug"}, {6, "info"}, {5, "warning"},
                                            {4, "warning"}, {3, "error"}, {2, "error"}};
constexpr int kRows = 7;

// Linear, case-sensitive search; returns the level value, not the row, and -1 for null or no
// match.
int find(const char* name, const pl_val_name* tab) {
  if (!name) return -1;
  for (int i = 0; i < kRows; ++i)
    if (strcmp(name, static_cast<const char*>(tab[i].name)) == 0) return tab[i].value;
  return -1;
}

// A refused name, as every word is shown: escaped.
void refuse_name(const char* fmt, const char* name, size_t n) {
  // name may point into a longer text: only its first n bytes are copied, escaped as one word, and
  // an empty word is printed if the copy fails.
  char* shown = str_shown_dup(std::string(name, n).c_str(), STR_SHOWN_WORD);
  fprintf(stderr, fmt, shown ? shown : "");
  os_free(shown);
}

}  // namespace

int log_level_from_name(const char* name) {
  if (!name) return -1;
  const int v = find(name, log_level_tab);
  // Null returns -1 silently; an unknown name is also reported on standard error.
  if (v < 0) refuse_name("error: invalid level [%s]\n", name, strlen(name));
  return v;
}

const char* log_level_to_name(int value) { return pl_val2name(value, log_level_tab, kRows); }

int log_ulevel_from_name(const char* name) {
  if (!name) return -1;
  const int v = find(name, log_level_utab);
  if (v < 0) refuse_name("error: invalid prefix [%s]\n", name, strlen(name));
  return v;
}

const char* log_level_to_uname(int value) { return pl_val2name(value, log_level_utab, kRows); }
const char* log_level_to_syslog_name(int value) { return pl_val2name(value, log_level_syslog_tab, kRows); }

const char* log2_level_names_text() { return "verb|dbg|info|noti|warn|err|crit"; }

const char* log2_level_values_text() {
  static char text[160];
  static std::once_flag once;
  // Built once, thread-safely, into a static buffer that every caller shares.
  std::call_once(once, [] {
    str_sprintf_s(text, sizeof text,
                  "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\nlog.crit=%d",
                  8, 7, 6, 5, 4, 3, 2);
  });
  return text;
}

uint32_t log_flags_2_int(const char* text) {
  // Null or empty text yields only the colour bit; "time|tid|func" gives COLOUR, TIME, TID and
  // FUNC.
  uint32_t flags = LOG_PREFIX_COLOUR;
  const char* p = text ? text : "";
  while (*p) {
    const char* end = strchr(p, '|');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    char word[64] = {};
    // A word of 64 bytes or more is not copied, so it matches no name and is refused, as is an
    // empty word between two bars.
    if (n < sizeof word) memcpy(word, p, n);
    // Words apply in order: "time_ms" clears TIME, but a later "time" sets it again beside
    // TIME_MS.
    if (strcmp(word, "no_colour") == 0)
      flags &= ~LOG_PREFIX_COLOUR;
    else if (strcmp(word, "time") == 0)
      flags |= LOG_PREFIX_TIME;
    else if (strcmp(word, "time_ms") == 0)
      flags = (flags & ~LOG_PREFIX_TIME) | LOG_PREFIX_TIME_MS;
    else if (strcmp(word, "func") == 0)
      flags |= LOG_PREFIX_FUNC;
    else if (strcmp(word, "tid") == 0)
      flags |= LOG_PREFIX_TID;
    else if (strcmp(word, "tid_name") == 0)
      flags |= LOG_PREFIX_TNAME;
    else if (strcmp(word, "file") == 0)
      flags |= LOG_PREFIX_FILE | LOG_PREFIX_BASENAME;
    else
      refuse_name("Invalid tags: [%s]\n", p, n);
    p += n;
    if (*p == '|') ++p;
  }
  log2_echo("log_flags_2_int=%s 0x%x\n", text ? text : "", flags);
  return flags;
}

int log2_pick_level(int chosen, int failed, int level_a, int level_b) {
  if (failed) return LOG2_ERR;
  return chosen ? level_a : level_b;
}

int log2_pick_level_timed(int timed, int failed, uint64_t* start, int level_a, int level_b) {
  uint64_t elapsed = 0;
  // With timing on and a start given, *start is overwritten with the elapsed milliseconds for the
  // caller to read; without a start the elapsed time stays 0.
  if (timed && start) {
    elapsed = os_time_ms() - *start;
    *start = elapsed;
  }
  if (failed) return LOG2_ERR;
  if (!timed) return level_b;
  // Failure outranks timing; start 1000 and clock 4500 give 3500, at least 3000, so WARN, while
  // 2000 would give level_a.
  return elapsed >= 3000 ? static_cast<int>(LOG2_WARN) : level_a;
}

// Going through log2_ioctl changes the prefix under the logger's lock.
int log2_set_default_flags(log2_ctx* lg) { return log2_ioctl(lg, LOG2_CTL_PREFIX_TEXT, "time|tid|func", 0); }

int log2_set_level_env(log2_ctx* lg) {
  const char* level = os_getenv("ZQ_LOG_LEVEL");
  return level != nullptr ? log2_set_level_str(lg, level) : 0;
}

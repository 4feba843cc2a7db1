/*
 * Converts between 64-bit seconds, broken-down time and fixed text forms. Formatting goes through
 * os_get_time_type2, which the local and UTC wrappers call after splitting seconds with the
 * reentrant localtime_r or gmtime_r; the _static and _tls variants only supply a buffer. Parsing
 * fills a struct tm in os_time_parse_tm and hands it to os_mktime or os_timegm. The remaining
 * helpers read the clock through os_gettime to build relative date names, a packed date and a
 * broken-down current time.
 */
#include "libpal/os/os_timefmt.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

// False when the seconds cannot be represented as a local broken-down time.
bool to_local(int64_t sec, struct tm* tm) {
  const time_t t = static_cast<time_t>(sec);
  return localtime_r(&t, tm) != nullptr;
}

bool to_utc(int64_t sec, struct tm* tm) {
  const time_t t = static_cast<time_t>(sec);
  return gmtime_r(&t, tm) != nullptr;
}

// Reads `n` decimal digits at `p`; false when one is not a digit.
bool digits(const char* p, int n, int* out) {
  // Callers pass n of 2 or 4, so v always fits an int.
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

char* os_get_time_type2(const struct tm* tm, uint32_t nsec, int form, char* out, size_t size) {
  // The fields are printed as given, with no normalization; tm_year + 1900 and tm_mon + 1 give the
  // calendar year and month.
  const int Y = tm->tm_year + 1900, M = tm->tm_mon + 1, D = tm->tm_mday;
  const int h = tm->tm_hour, m = tm->tm_min, s = tm->tm_sec;
  // Every fraction is truncated from the same nsec: 123456789 gives ms 123, us 123456 and ns
  // 123456789.
  const int ms = static_cast<int>(nsec / 1000000), us = static_cast<int>(nsec / 1000),
            ns = static_cast<int>(nsec);
  switch (form) {
    case 0:
      str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d", Y, M, D, h, m, s);
      break;
    case 1:
      str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", Y, M, D, h, m, s, ms);
      break;
    case 2:
      str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", Y, M, D, h, m, s, us);
      break;
    case 3:
      str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", Y, M, D, h, m, s, ns);
      break;
    case 4:
      str_sprintf_s(out, size, "%02d:%02d:%02d", h, m, s);
      break;
    case 5:
      str_sprintf_s(out, size, "%02d:%02d:%02d.%03d", h, m, s, ms);
      break;
    case 6:
      str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d", Y, M, D, h, m, s);
      break;
    case 7:
      str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d%03d", Y, M, D, h, m, s, ms);
      break;
    case 8:
      str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d%06d", Y, M, D, h, m, s, us);
      break;
    // An unknown form only logs, so out keeps its previous contents; the wrappers below clear it
    // first.
    default:
      LOG_ERR("invalid type=%d", form);
      break;
  }
  return out;
}

char* os_time_fmt_local(const os_timespec* t, int form, char* out, size_t size) {
  // Emptied before the conversion so that a failed conversion returns an empty string.
  out[0] = 0;
  struct tm tm {};
  if (to_local(t->sec, &tm)) os_get_time_type2(&tm, t->nsec, form, out, size);
  return out;
}

char* os_time_fmt_utc(const os_timespec* t, int form, char* out, size_t size) {
  out[0] = 0;
  struct tm tm {};
  if (to_utc(t->sec, &tm)) os_get_time_type2(&tm, t->nsec, form, out, size);
  return out;
}

char* os_time_fmt_local_static(const os_timespec* t, int form) {
  // One static buffer for every caller, overwritten on each call.
  static char buf[64];
  return os_time_fmt_local(t, form, buf, sizeof buf);
}

char* os_time_fmt_now(int form, char* out, size_t size) {
  os_timespec now{};
  os_gettime(&now);
  return os_time_fmt_local(&now, form, out, size);
}

char* os_time_fmt_now_static(int form) {
  static char buf[64];
  return os_time_fmt_now(form, buf, sizeof buf);
}

char* os_time_fmt_sec(int64_t sec, char* out, size_t size) {
  const os_timespec t{sec, 0};
  // Form 0 with nsec 0; the placeholder appears only when the local conversion fails.
  os_time_fmt_local(&t, 0, out, size);
  if (!out[0]) str_safecopy_trunc(out, size, "0000-00-00 00:00:00");
  return out;
}

char* os_time_fmt_sec_tls(int64_t sec) {
  // Twenty-four bytes hold form 0's 19 characters plus the terminator.
  thread_local char buf[24];
  return os_time_fmt_sec(sec, buf, sizeof buf);
}

int os_time_parse_tm(const char* text, int form, struct tm* tm) {
  if (!text || !tm) return -1;
  int Y, M, D, h, m, s;
  if (form == 0) {
    // sscanf accepts any integers in this layout and checks no ranges; out-of-range fields are
    // left to mktime or timegm to normalize.
    if (sscanf(text, "%d-%d-%d %d:%d:%d", &Y, &M, &D, &h, &m, &s) != 6) return -1;
  } else if (form == 6) {
    // Fixed columns: the text must hold all fourteen digits.
    if (strnlen(text, 14) < 14 || !digits(text, 4, &Y) || !digits(text + 4, 2, &M) ||
        !digits(text + 6, 2, &D) || !digits(text + 8, 2, &h) || !digits(text + 10, 2, &m) ||
        !digits(text + 12, 2, &s))
      return -1;
  } else {
    return -1;
  }
  *tm = {};
  tm->tm_year = Y - 1900;
  tm->tm_mon = M - 1;
  tm->tm_mday = D;
  tm->tm_hour = h;
  tm->tm_min = m;
  tm->tm_sec = s;
  tm->tm_isdst = -1;
  return 0;
}

int64_t os_time_parse_local(const char* text, int form) {
  struct tm tm {};
  // A failed parse and the epoch itself both return 0.
  return os_time_parse_tm(text, form, &tm) < 0 ? 0 : os_mktime(&tm);
}

int64_t os_time_parse_utc(const char* text, int form) {
  struct tm tm {};
  return os_time_parse_tm(text, form, &tm) < 0 ? 0 : os_timegm(&tm);
}

int64_t os_time_parse_default(const char* text) { return os_time_parse_local(text, 0); }

char* os_get_date_by_name(const char* name, char* out, size_t size) {
  struct {
    const char* name;
    int64_t back;
  } const names[] = {{"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
  // A null or unknown name returns out unchanged.
  if (!name) return out;
  for (const auto& n : names) {
    if (strcmp(name, n.name) != 0) continue;
    os_timespec now{};
    os_gettime(&now);
    struct tm tm {};
    if (to_local(now.sec - n.back, &tm))
      str_sprintf_s(out, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    else
      str_safecopy_trunc(out, size, "0000-00-00");
    break;
  }
  return out;
}

char* os_time_elapsed_text(uint64_t start_us, char* out, size_t size) {
  // Unsigned subtraction, so start_us must come from os_time_us as well; whole seconds are cast to
  // int.
  const uint64_t d = os_time_us() - start_us;
  str_sprintf_s(out, size, "%d.%06u", static_cast<int>(d / 1000000), static_cast<unsigned>(d % 1000000));
  return out;
}

struct tm* os_localtime(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  // Non-reentrant localtime: the pointer is to the C library's shared tm, which the next such call
  // overwrites.
  return localtime(&t);
}

int64_t os_mktime(struct tm* tm) { return static_cast<int64_t>(mktime(tm)); }
int64_t os_timegm(struct tm* tm) { return static_cast<int64_t>(timegm(tm)); }

uint32_t os_date_packed() {
  os_timespec now{};
  os_gettime(&now);
  struct tm tm {};
  if (!to_local(now.sec, &tm)) return 0;
  // Raw tm fields, with years since 1900 from bit 16, the 0-based month in bits 8 to 15 and the
  // day in bits 0 to 7, so packed values compare in date order.
  return static_cast<uint32_t>(tm.tm_year) << 16 | static_cast<uint32_t>(tm.tm_mon) << 8 |
         static_cast<uint32_t>(tm.tm_mday);
}

void os_get_local_time(os_local_time* out) {
  os_timespec now{};
  os_gettime(&now);
  struct tm tm {};
  // The result is not checked; on failure tm stays zeroed and the fields come out as year 1900,
  // month 1, day 0.
  to_local(now.sec, &tm);
  out->year = static_cast<uint16_t>(tm.tm_year + 1900);
  out->month = static_cast<uint16_t>(tm.tm_mon + 1);
  out->weekday = static_cast<uint16_t>(tm.tm_wday);
  out->day = static_cast<uint16_t>(tm.tm_mday);
  out->hour = static_cast<uint16_t>(tm.tm_hour);
  out->minute = static_cast<uint16_t>(tm.tm_min);
  out->second = static_cast<uint16_t>(tm.tm_sec);
  out->msec = static_cast<uint16_t>(now.nsec / 1000000);
}

// Times as text and text as times: nine fixed forms, their parse, relative
// date names and conversions between seconds and broken-down time. Seconds
// are 64-bit throughout, so dates after 2038 work.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "libpal/env/os_time.h"

// Forms:
//  0 "YYYY-MM-DD hh:mm:ss"          5 "hh:mm:ss.mmm"
//  1 ... ".mmm" (milliseconds)      6 "YYYYMMDDhhmmss"
//  2 ... ".uuuuuu" (microseconds)   7 ... "mmm"
//  3 ... ".nnnnnnnnn"               8 ... "uuuuuu"
//  4 "hh:mm:ss"
// Fractions are truncated, never rounded.
constexpr int OS_TIME_FORMS = 9;

// Formats `tm` with `nsec`; another form logs and leaves out unchanged.
char* os_get_time_type2(const struct tm* tm, uint32_t nsec, int form, char* out, size_t size);
// Empty on a failed conversion.
char* os_time_fmt_local(const os_timespec* t, int form, char* out, size_t size);
char* os_time_fmt_utc(const os_timespec* t, int form, char* out, size_t size);
// One shared buffer each; not for use across threads.
char* os_time_fmt_local_static(const os_timespec* t, int form);
char* os_time_fmt_now(int form, char* out, size_t size);
char* os_time_fmt_now_static(int form);
// Form 0 in local time; "0000-00-00 00:00:00" when it cannot be formatted.
char* os_time_fmt_sec(int64_t sec, char* out, size_t size);
char* os_time_fmt_sec_tls(int64_t sec);  // per-thread buffer

// Forms 0 and 6 only; -1 for any other form or a text that does not parse.
int os_time_parse_tm(const char* text, int form, struct tm* tm);
// Seconds, or 0 when the text does not parse.
int64_t os_time_parse_local(const char* text, int form);
int64_t os_time_parse_utc(const char* text, int form);
int64_t os_time_parse_default(const char* text);

// "today", "last_week", "last_mon", "last_year" as "YYYY-MM-DD"; another name
// leaves out unchanged.
char* os_get_date_by_name(const char* name, char* out, size_t size);
// Monotonic time since start_us as "s.uuuuuu".
char* os_time_elapsed_text(uint64_t start_us, char* out, size_t size);

struct tm* os_localtime(int64_t sec);  // shared result
int64_t os_mktime(struct tm* tm);
int64_t os_timegm(struct tm* tm);
// (years since 1900) << 16 | month (0-11) << 8 | day.
uint32_t os_date_packed();

struct os_local_time {
  uint16_t year, month, weekday, day, hour, minute, second, msec;
};
void os_get_local_time(os_local_time* out);

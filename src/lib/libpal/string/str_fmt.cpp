// Short texts for sizes, durations, clocks and rates.
//
// Each formatter builds its text in a local buffer and hands it over with
// str_safecopy, so that a caller buffer that is too small ends up empty and
// the overflow is logged.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// Scratch size for each formatter. The formatters pass it to str_sprintf_s and strcat_printf along
// with each buffer.
constexpr size_t kTmp = 128;

const char* plural(bool many) { return many ? "s" : ""; }

// Whole seconds of a duration, or -1 for one that is negative, NaN or too
// large for 64 bits.
long long whole_seconds(double s) {
  // The negated comparison also rejects NaN. 9.2e18 stays below the largest long long.
  if (!(s >= 0 && s < 9.2e18)) return -1;
  return static_cast<long long>(s);
}

}  // namespace

char* str_fmt_size(uint64_t value, uint64_t unit, char* buf, size_t size) {
  char tmp[kTmp];
  if (value == 0) {
    str_sprintf_s(tmp, sizeof tmp, "0");
  } else if (unit) {
    // A nonzero unit gives a rounded count of units: 1500 with unit 1000 gives (1500 + 500) / 1000
    // = 2.
    str_sprintf_s(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>((value + unit / 2) / unit));
  } else {
    unsigned steps = 0, tenth = 0;
    while (value >= 1024 && steps < 8) {
      // Only the last division's remainder sets the tenth. 1536 gives (512 * 10 + 512) / 1024 = 5,
      // so "1.5K".
      tenth = static_cast<unsigned>((value % 1024 * 10 + 512) / 1024);
      value /= 1024;
      ++steps;
    }
    // A tenth that rounds up to 10 carries into the whole part. 2047 has tenth (10230 + 512) /
    // 1024 = 10, so it prints "2.0K".
    if (tenth == 10) ++value, tenth = 0;
    // Values below 1024 print as a plain number, with no suffix.
    if (steps == 0) {
      str_sprintf_s(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(value));
    } else {
      str_sprintf_s(tmp, sizeof tmp, "%llu.%u%c", static_cast<unsigned long long>(value), tenth,
                    "KMGTPEZY"[steps - 1]);
    }
  }
  str_safecopy(buf, size, tmp);
  return buf;
}

char* str_fmt_size_static(uint64_t value, uint64_t unit) {
  // One buffer per thread: a report printed from the signal thread must not
  // overwrite the text a worker is printing.
  static thread_local char buf[21];
  return str_fmt_size(value, unit, buf, sizeof buf);
}

char* str_fmt_ns(uint64_t n, char* buf, size_t size) {
  char tmp[kTmp];
  // UINT64_MAX marks an unknown value and prints "N/A". 1500 prints "1.500 us".
  if (n == UINT64_MAX) {
    str_sprintf_s(tmp, sizeof tmp, "N/A");
  } else if (n < 1000) {
    str_sprintf_s(tmp, sizeof tmp, "%u ns", static_cast<unsigned>(n));
  } else if (n < 1000000) {
    str_sprintf_s(tmp, sizeof tmp, "%0.3f us", static_cast<double>(n) / 1000);
  } else if (n < 1000000000) {
    str_sprintf_s(tmp, sizeof tmp, "%0.3f ms", static_cast<double>(n) / 1e6);
  } else {
    str_sprintf_s(tmp, sizeof tmp, "%0.3f s", static_cast<double>(n) / 1e9);
  }
  str_safecopy(buf, size, tmp);
  return buf;
}

char* str_fmt_ms(uint64_t m, char* buf, size_t size) {
  char tmp[kTmp];
  if (m == UINT64_MAX) {
    str_sprintf_s(tmp, sizeof tmp, "N/A");
  } else if (m < 1000) {
    str_sprintf_s(tmp, sizeof tmp, "%u ms", static_cast<unsigned>(m));
  } else {
    str_sprintf_s(tmp, sizeof tmp, "%0.3f s", static_cast<double>(m) / 1000);
  }
  str_safecopy(buf, size, tmp);
  return buf;
}

char* str_fmt_duration(double s, char* buf, size_t size) {
  long long t = whole_seconds(s);
  // A negative or NaN duration leaves buf exactly as it was, not emptied.
  if (t < 0) return buf;
  char tmp[kTmp];
  tmp[0] = 0;
  if (t >= 86400) {
    const long long d = t / 86400;
    strcat_printf(tmp, sizeof tmp, "%lld day%s ", d, plural(d > 1));
    t -= d * 86400;
  }
  if (t >= 3600) {
    const long long h = t / 3600;
    strcat_printf(tmp, sizeof tmp, "%lld hour%s ", h, plural(h > 1));
    t -= h * 3600;
  }
  // Once a minute or more remains, seconds are dropped. 90061.5 gives "1 day 1 hour 1 minute",
  // while 3605.25 gives "1 hour 5.250 seconds".
  if (t >= 60) {
    const long long m = t / 60;
    strcat_printf(tmp, sizeof tmp, "%lld minute%s", m, plural(m > 1));
  } else {
    // Adds the fraction of s back onto the whole seconds left over.
    const double v = static_cast<double>(t) + (s - std::trunc(s));
    strcat_printf(tmp, sizeof tmp, "%0.3f second%s", v, plural(v > 1.0));
  }
  str_safecopy(buf, size, tmp);
  return buf;
}

char* str_fmt_clock(double s, char* buf, size_t size) {
  long long t = whole_seconds(s);
  long long d = 0, h = 0, m = 0;
  double v = 0;
  char frac[32] = "";
  // An invalid duration leaves every field 0 and prints "00:00".
  if (t >= 0) {
    d = t / 86400, t -= d * 86400;
    h = t / 3600, t -= h * 3600;
    m = t / 60, t -= m * 60;
    v = static_cast<double>(t) + (s - std::trunc(s));
    char f[32];
    str_sprintf_s(f, sizeof f, "%.3f", v);
    // Keeps only ".ddd" from the seconds. 3725.5 prints "01:02:05.500", and a day or more adds a
    // "d_" prefix.
    if (const char* dot = strchr(f, '.')) str_safecopy(frac, sizeof frac, dot);
  }
  // The whole seconds are truncated, not rounded, because the fraction is printed separately.
  const int sec = static_cast<int>(v);
  char tmp[kTmp];
  if (d >= 1) {
    str_sprintf_s(tmp, sizeof tmp, "%lld_%02d:%02d:%02d%s", d, static_cast<int>(h), static_cast<int>(m), sec,
                  frac);
  } else if (h >= 1) {
    str_sprintf_s(tmp, sizeof tmp, "%02d:%02d:%02d%s", static_cast<int>(h), static_cast<int>(m), sec, frac);
  } else {
    str_sprintf_s(tmp, sizeof tmp, "%02d:%02d%s", static_cast<int>(m), sec, frac);
  }
  str_safecopy(buf, size, tmp);
  return buf;
}

char* str_fmt_hours(uint64_t h, char* buf, size_t size) {
  char tmp[kTmp];
  tmp[0] = 0;
  // A year counts as 8760 hours, a month as 720 and a day as 24. 8785 gives "1 year 1 day 1 hour
  // ", and 0 gives "0 hour ". A space always follows the last part.
  if (h >= 8760) {
    strcat_printf(tmp, sizeof tmp, "%llu year%s ", static_cast<unsigned long long>(h / 8760),
                  plural(h / 8760 > 1));
    h %= 8760;
  }
  if (h >= 720) {
    strcat_printf(tmp, sizeof tmp, "%llu month%s ", static_cast<unsigned long long>(h / 720),
                  plural(h / 720 > 1));
    h %= 720;
  }
  if (h >= 24) {
    strcat_printf(tmp, sizeof tmp, "%llu day%s ", static_cast<unsigned long long>(h / 24),
                  plural(h / 24 > 1));
    h %= 24;
  }
  strcat_printf(tmp, sizeof tmp, "%llu hour%s ", static_cast<unsigned long long>(h), plural(h > 1));
  str_safecopy(buf, size, tmp);
  return buf;
}

char* str_fmt_speed(double v, char* buf, size_t size) {
  char tmp[kTmp];
  // The comparisons are strict, so exactly 1024.0 prints "1024B/S".
  if (v > 1073741824.0) {
    str_sprintf_s(tmp, sizeof tmp, "%0.3fGB/S", v / 1073741824.0);
  } else if (v > 1048576.0) {
    str_sprintf_s(tmp, sizeof tmp, "%0.2fMB/S", v / 1048576.0);
  } else if (v > 1024.0) {
    str_sprintf_s(tmp, sizeof tmp, "%0.1fKB/S", v / 1024.0);
  } else {
    str_sprintf_s(tmp, sizeof tmp, "%0.0fB/S", v);
  }
  str_safecopy(buf, size, tmp);
  return buf;
}

char* str_fmt_count_cn(uint64_t n, char* buf, size_t size) {
  char tmp[kTmp];
  const double d = static_cast<double>(n);
  // Divides by 1e8, 1e4 or 1000 and keeps two decimals: 12345 prints "1.23 W".
  if (n >= 100000000) {
    str_sprintf_s(tmp, sizeof tmp, "%0.2f Y", d / 1e8);
  } else if (n >= 10000) {
    str_sprintf_s(tmp, sizeof tmp, "%0.2f W", d / 1e4);
  } else if (n >= 1000) {
    str_sprintf_s(tmp, sizeof tmp, "%0.2f Q", d / 1000);
  } else {
    str_sprintf_s(tmp, sizeof tmp, "%d B", static_cast<int>(n));
  }
  str_safecopy(buf, size, tmp);
  return buf;
}

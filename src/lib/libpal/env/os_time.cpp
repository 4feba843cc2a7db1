/*
 * Reads clocks into os_timespec, turns wall-clock readings into saturating deadlines for timed
 * waits, and sleeps. os_time_ns reads CLOCK_MONOTONIC, which os_time_ms and os_time_us scale; the
 * sleeps chain from os_sleep_f through os_sleep and os_msleep down to sleep and os_usleep.
 */
#include "libpal/env/os_time.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

int os_clock_gettime(int clock, os_timespec* out) {
  timespec ts{};
  // On failure out is untouched; tv_nsec stays below one billion, so it fits the uint32 field.
  if (clock_gettime(static_cast<clockid_t>(clock), &ts) != 0) return -1;
  out->sec = ts.tv_sec;
  out->nsec = static_cast<uint32_t>(ts.tv_nsec);
  return 0;
}

int os_gettime(os_timespec* out) { return os_clock_gettime(CLOCK_REALTIME, out); }

int64_t os_time_now_sec() {
  os_timespec t{};
  // A failed read leaves t zeroed, so the result is then 0.
  os_gettime(&t);
  return t.sec;
}

int os_gettimeofday(timeval* out) {
  os_timespec t{};
  os_gettime(&t);
  out->tv_sec = static_cast<time_t>(t.sec);
  out->tv_usec = static_cast<suseconds_t>(t.nsec / 1000);
  return 1;
}

void os_timespec_add_ms(os_timespec* time, int64_t ms) {
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max();
  if (ms < 0) {
    *time = os_timespec{kMaxSec, 0};
    return;
  }
  int64_t sec = ms / 1000;
  // Both parts are below one billion, so the sum fits: nsec 600000000 plus ms 1500 gives
  // 1100000000, carried to nsec 100000000 and sec 2.
  uint32_t nsec = time->nsec + static_cast<uint32_t>(ms % 1000) * 1000000u;
  if (nsec > 999999999u) {
    nsec -= 1000000000u;
    ++sec;
  }
  // A deadline that does not fit is as good as none.
  if (time->sec > kMaxSec - sec) {
    *time = os_timespec{kMaxSec, 0};
    return;
  }
  time->sec += sec;
  time->nsec = nsec;
}

void os_deadline_ms(timespec* out, int64_t ms) {
  os_timespec t{};
  os_gettime(&t);
  os_timespec_add_ms(&t, ms);
  // With a narrower time_t the seconds are clamped to its maximum before the cast.
  if constexpr (sizeof(time_t) < sizeof(int64_t)) {
    if (t.sec > std::numeric_limits<time_t>::max()) t = os_timespec{std::numeric_limits<time_t>::max(), 0};
  }
  out->tv_sec = static_cast<time_t>(t.sec);
  out->tv_nsec = static_cast<long>(t.nsec);
}

int64_t os_get_boot_time() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return os_time_now_sec() - si.uptime;
}

void os_yield() { sched_yield(); }

void os_usleep(uint64_t us) {
  // usleep refuses a million microseconds or more; nanosleep does not.
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  // nanosleep writes the remaining time back into ts, so a sleep cut short by a signal resumes
  // with what is left.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void os_msleep(uint32_t ms) {
  if (ms == 0xFFFFFFFFu) {
    for (;;) pause();
  }
  if (ms >= 1000) sleep(ms / 1000);
  os_usleep(static_cast<uint64_t>(ms % 1000) * 1000);
}

void os_sleep(uint32_t s) {
  if (s == 0xFFFFFFFFu) os_msleep(0xFFFFFFFFu);
  os_msleep(s * 1000u);
}

void os_sleep_f(double seconds) {
  // The cast truncates: 2.75 gives os_sleep(2), then os_msleep(750).
  const auto whole = static_cast<uint32_t>(seconds);
  if (whole) os_sleep(whole);
  os_msleep(static_cast<uint32_t>((seconds - whole) * 1000));
}

uint64_t os_time_ns() {
  os_timespec t{};
  os_clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.sec) * 1000000000ull + t.nsec;
}

uint64_t os_time_ms() { return static_cast<uint64_t>(static_cast<double>(os_time_ns()) / 1000000.0); }
uint64_t os_time_us() { return static_cast<uint64_t>(static_cast<double>(os_time_ns()) / 1000.0); }

uint64_t os_uptime_ms() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.uptime) * 1000;
}

#include "libpal/env/os_time.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

int os_clock_gettime(int clock, os_timespec* out) {
  timespec ts{};
  if (clock_gettime(static_cast<clockid_t>(clock), &ts) != 0) return -1;
  out->sec = ts.tv_sec;
  out->nsec = static_cast<uint32_t>(ts.tv_nsec);
  return 0;
}

int os_gettime(os_timespec* out) { return os_clock_gettime(CLOCK_REALTIME, out); }

void os_yield() { sched_yield(); }

void os_usleep(uint64_t us) {
  // usleep refuses a million microseconds or more; nanosleep does not.
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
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

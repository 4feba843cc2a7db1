// Sleeps and clocks.
//
// os_time_ms (monotonic) is the clock of every time-out, interval and rate;
// the wall clock (os_gettime) builds the deadlines of timed waits.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

struct os_timespec {
  int64_t sec;
  uint32_t nsec;
};

// clock: a CLOCK_* id. Returns 0, or -1 with errno set.
int os_clock_gettime(int clock, os_timespec* out);
int os_gettime(os_timespec* out);  // CLOCK_REALTIME

// Wall-clock seconds.
int64_t os_time_now_sec();
// Wall clock as seconds and microseconds; returns 1.
int os_gettimeofday(timeval* out);
// Adds ms milliseconds (ms >= 0), carrying nanoseconds into seconds; a sum
// past the largest time saturates there. -1 sets the largest time
// (seconds 2^63 - 1, nanoseconds 0).
void os_timespec_add_ms(os_timespec* time, int64_t ms);
// The wall-clock deadline ms milliseconds from now, as the timespec that
// timed waits on condition variables take. A negative ms gives the largest
// time the platform's timespec holds.
void os_deadline_ms(timespec* out, int64_t ms);
// Boot time in wall-clock seconds (now minus the uptime); 0 when the uptime
// cannot be read.
int64_t os_get_boot_time();

void os_yield();
void os_usleep(uint64_t us);
// 0xFFFFFFFF sleeps forever.
void os_msleep(uint32_t ms);
// -1 sleeps forever; otherwise os_msleep(s * 1000) in 32 bits.
void os_sleep(uint32_t s);
void os_sleep_f(double seconds);

uint64_t os_time_ns();  // monotonic
uint64_t os_time_ms();
uint64_t os_time_us();
uint64_t os_uptime_ms();  // system uptime; 0 when it cannot be read
